// The reference side of the differential tests: reads a JSON array of
// requests from the file named on the command line (or stdin), answers each
// with graphql-js, and writes a JSON array of answers to stdout.
//
// Requests: {cmd: "parse", source}, {cmd: "validate", schema, query},
// {cmd: "printSchema", sdl}, {cmd: "validateSchema", sdl},
// {cmd: "introspectionQuery", options}, {cmd: "execute", schema, query,
// variables, operationName, rootValue}, {cmd: "clientSchema", sdl,
// introspection} (buildClientSchema + printSchema + findBreakingChanges).
import fs from 'node:fs';
import * as g from 'graphql';

function loc(node) {
  const t = node.loc && node.loc.startToken;
  return t ? [t.line, t.column] : undefined;
}

// The AST in a plain shape: kind, members, and [line, column] of the first
// token. Undefined members are dropped; names inside variables carry no
// location (the engine keeps only the "$" position there).
function normalize(node, parentKind) {
  if (Array.isArray(node)) return node.map((n) => normalize(n, parentKind));
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    if (k === 'loc' || v === undefined) continue;
    if (node.kind === g.Kind.DIRECTIVE_DEFINITION && k === 'directives' && v.length === 0) continue;
    out[k] = normalize(v, node.kind);
  }
  if (node.kind !== g.Kind.DOCUMENT && !(node.kind === g.Kind.NAME && parentKind === g.Kind.VARIABLE)) {
    const l = loc(node);
    if (l) out.loc = l;
  }
  return out;
}

function errorOf(e) {
  return {
    message: e.message,
    locations: (e.locations || []).map((l) => [l.line, l.column]),
    path: e.path,
    extensions: e.extensions && Object.keys(e.extensions).length ? e.extensions : undefined,
  };
}

const ruleNames = g.specifiedRules.map((r) => r.name);

function validateQuery(schema, doc) {
  const errors = [];
  const rules = new Set();
  for (const rule of g.specifiedRules) {
    let errs;
    try {
      errs = g.validate(schema, doc, [rule]);
    } catch (e) {
      // graphql-js throws on @skip/@include with variables at a
      // subscription's root; such documents are left out.
      return { threw: e.message };
    }
    if (errs.length) rules.add(rule.name);
    for (const e of errs) errors.push({ ...errorOf(e), rule: rule.name });
  }
  return { rules: [...rules].sort(), errors };
}

function handle(req) {
  switch (req.cmd) {
    case 'parse':
      try {
        return { ast: normalize(g.parse(req.source, req.options || {})) };
      } catch (e) {
        return { error: errorOf(e) };
      }
    case 'validate': {
      const schema = g.buildSchema(req.schema);
      let doc;
      try {
        doc = g.parse(req.query);
      } catch (e) {
        return { syntaxError: errorOf(e) };
      }
      return validateQuery(schema, doc);
    }
    case 'printSchema':
      try {
        return { printed: g.printSchema(g.buildSchema(req.sdl)) };
      } catch (e) {
        return { error: e.message };
      }
    case 'validateSchema':
      try {
        const errs = g.validateSchema(g.buildSchema(req.sdl));
        return { errors: errs.map(errorOf) };
      } catch (e) {
        return { buildError: e.message };
      }
    case 'introspectionQuery':
      return { query: g.getIntrospectionQuery(req.options || {}) };
    case 'clientSchema': {
      const expected = g.buildSchema(req.sdl);
      const client = g.buildClientSchema(req.introspection);
      return {
        printed: g.printSchema(client),
        expected: g.printSchema(expected),
        breaking: g.findBreakingChanges(expected, client),
        dangerous: g.findDangerousChanges(expected, client),
      };
    }
    case 'execute': {
      const schema = g.buildSchema(req.schema);
      let doc;
      try {
        doc = g.parse(req.query);
      } catch (e) {
        return { errors: [errorOf(e)] };
      }
      const verrs = g.validate(schema, doc);
      if (verrs.length) return { errors: verrs.map(errorOf) };
      const result = g.executeSync({
        schema,
        document: doc,
        rootValue: req.rootValue,
        variableValues: req.variables,
        operationName: req.operationName,
        typeResolver: (value) => value && value.__typename,
        // Fields named echo* answer their coerced arguments as JSON text.
        fieldResolver: (source, args, context, info) =>
          info.fieldName.startsWith('echo') ? JSON.stringify(args) : g.defaultFieldResolver(source, args, context, info),
      });
      const out = {};
      if (result.errors) out.errors = result.errors.map(errorOf);
      if ('data' in result) out.data = result.data;
      return out;
    }
    case 'rules':
      return { rules: ruleNames };
    default:
      return { error: 'unknown command ' + req.cmd };
  }
}

const input = fs.readFileSync(process.argv[2] || 0, 'utf8');
const requests = JSON.parse(input);
process.stdout.write(JSON.stringify(requests.map(handle)));
