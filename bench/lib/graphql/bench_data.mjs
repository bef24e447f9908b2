// The data set of the execution benchmarks, as bench_data.hpp makes it.
export function data(n = 1000) {
  const categories = ['tools', 'toys', 'books', 'food', 'garden'];
  const items = [];
  for (let i = 0; i < n; ++i) {
    const day = (i % 28) + 1;
    items.push({
      id: 'item-' + i,
      name: 'Item number ' + i,
      price: i * 1.25,
      count: i % 97,
      active: i % 3 === 0,
      category: categories[i % 5],
      rating: (i % 50) / 10,
      sku: 'SKU-' + (100000 + i),
      created: '2024-01-' + (day < 10 ? '0' : '') + day + 'T10:00:00Z',
      tags: ['t' + (i % 7), 't' + (i % 11)],
    });
  }
  return { items };
}
