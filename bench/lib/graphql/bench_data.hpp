#pragma once
// The data set of the execution benchmarks, made the same way as
// bench_data.mjs makes it for graphql-js: 1000 items of ten fields.

#include <string>

#include "graphql/value.hpp"

namespace nw::graphql::bench {

inline Value Item(int i) {
  static const char* const kCategories[] = {"tools", "toys", "books", "food", "garden"};
  Value v = Value::MakeObject();
  v.Set("id", Value("item-" + std::to_string(i)));
  v.Set("name", Value("Item number " + std::to_string(i)));
  v.Set("price", Value(i * 1.25));
  v.Set("count", Value(i % 97));
  v.Set("active", Value(i % 3 == 0));
  v.Set("category", Value(kCategories[i % 5]));
  v.Set("rating", Value((i % 50) / 10.0));
  v.Set("sku", Value("SKU-" + std::to_string(100000 + i)));
  const int day = i % 28 + 1;
  v.Set("created", Value(std::string("2024-01-") + (day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z"));
  v.Set("tags", Value(Value::List{Value("t" + std::to_string(i % 7)), Value("t" + std::to_string(i % 11))}));
  return v;
}

inline Value Data(int n = 1000) {
  Value::List items;
  items.reserve(n);
  for (int i = 0; i < n; ++i) items.push_back(Item(i));
  Value root = Value::MakeObject();
  root.Set("items", Value(std::move(items)));
  return root;
}

}  // namespace nw::graphql::bench
