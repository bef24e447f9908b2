// Checks schema.graphql with graphql-js, an independent GraphQL
// implementation: the document must build into a valid schema, and its totals
// and conventions must be those the API promises its clients, so that a slip
// in a name, a type or a marker shows up here.
//
//   node check_schema.js <schema.graphql>
'use strict';
const fs = require('fs');
const assert = require('assert/strict');
const g = require('graphql');

const file = process.argv[2];
if (!file) {
  console.error('usage: node check_schema.js <schema.graphql>');
  process.exit(2);
}
const text = fs.readFileSync(file, 'utf8');

const checks = [];
function check(name, fn) {
  checks.push([name, fn]);
}

const schema = g.buildSchema(text);
const named = Object.values(schema.getTypeMap()).filter((t) => !t.name.startsWith('__'));
const roots = ['Query', 'Mutation', 'Subscription'];
const builtinScalars = ['String', 'Int', 'Float', 'Boolean', 'ID'];
const ofKind = (cls) => named.filter((t) => t instanceof cls && !roots.includes(t.name)).map((t) => t.name);
const rootFields = (name) => Object.values(schema.getType(name).getFields());
const allRootFields = roots.flatMap((r) => rootFields(r).map((f) => [r, f]));

check('graphql-js builds and validates the schema', () => {
  assert.deepEqual(g.validateSchema(schema).map((e) => e.message), []);
  assert.equal(schema.getQueryType().name, 'Query');
  assert.equal(schema.getMutationType().name, 'Mutation');
  assert.equal(schema.getSubscriptionType().name, 'Subscription');
});

check('totals of root fields and declarations', () => {
  assert.deepEqual(roots.map((r) => rootFields(r).length), [12, 35, 1]);
  assert.equal(ofKind(g.GraphQLObjectType).length, 94);
  assert.equal(ofKind(g.GraphQLInterfaceType).length, 1);
  assert.equal(ofKind(g.GraphQLInputObjectType).length, 59);
  assert.equal(ofKind(g.GraphQLEnumType).length, 35);
  assert.deepEqual(ofKind(g.GraphQLScalarType).filter((n) => !builtinScalars.includes(n)), ['Time', 'DayTime']);
  const own = schema.getDirectives().filter((d) => !g.isSpecifiedDirective(d));
  assert.deepEqual(own.map((d) => d.name), ['permissions']);
});

check('values per enumeration', () => {
  const want = {
    Operation: 2, TaskType: 5, TaskStatus: 2, TaskStatusV2: 8, TasksSortBy: 8, SnapshotFormat: 1,
    DeviceUserRole: 3, ApplicationDistributionState: 3, WarrantyMonths: 7, WEDTimeUnit: 1, DeviceSortBy: 30,
    DeviceColumn: 15, DeviceProperty: 26, FilterOperator: 9, UserAccessRights: 3, RemoteAccessStatus: 3,
    FirmwareDeployState: 8, FirmwareDeployStatusCategory: 3, ApplicationState: 2, ApplicationDeployState: 4,
    WarrantyState: 5, SelectableFirmwareCategory: 3, HTTPSDeviceStatus: 3, DeviceStatus: 5,
    HTTPAuthenticationEnum: 3, KorviEnum: 3, VexoSettingsEnum: 13, PolicyErrorKind: 3, PolicyStatusEnum: 6,
    DetailedSettingStatus: 4, RemoteAccessPermissions: 3, SystemLogLevelEnum: 3, SystemLogWhyEnum: 32,
    SiteErrorKind: 4, filterLogicalOperator: 2,
  };
  const got = {};
  for (const t of named) if (t instanceof g.GraphQLEnumType) got[t.name] = t.getValues().length;
  assert.deepEqual(got, want);
});

check('the enumerations keep their mixed spellings', () => {
  const values = (n) => schema.getType(n).getValues().map((v) => v.name);
  assert.deepEqual(values('PolicyStatusEnum'), ['Pending', 'UNSATISFIED', 'AppliedWithError', 'Applied', 'Applying', 'Cancelled']);
  assert.deepEqual(values('ApplicationDeployState'), ['PENDING', 'Ongoing', 'Completed', 'Failed']);
  assert.ok(values('TaskStatusV2').includes('CANCELED'));
  assert.ok(values('FirmwareDeployState').includes('Canceled'));
  assert.deepEqual(values('DeviceProperty').slice(0, 15), values('DeviceColumn'));
  // One settings value per field of the settings block.
  assert.equal(values('VexoSettingsEnum').length, Object.keys(schema.getType('VexoSettings').getFields()).length);
});

check('the 16 type names with a lower-case first letter', () => {
  const lower = named.filter((t) => /^[a-z]/.test(t.name)).map((t) => t.name).sort();
  assert.deepEqual(lower, [
    'propertyFilterInput', 'devicesPayload', 'systemLogsInput', 'systemLogsInputV2', 'systemLogsPayload',
    'resetNodewardPayload', 'restartNodewardPayload', 'setSiteProxyInput', 'setSiteProxyPayload',
    'filterLogicalOperator', 'systemReportInput', 'systemReportPayload', 'addIpRangeInput', 'addIpRangePayload',
    'deleteIpRangeInput', 'deleteIpRangePayload',
  ].sort());
});

check('the 18 deprecated elements and their reasons', () => {
  const noCredentials = 'if no credentials the device is removed from the site (isPartOfSite=false), will be removed 2026-01-31';
  const useV2 = 'should use addDevicesToSiteV2, will be removed 2026-01-31';
  const neverUsed = 'never been used, will be removed 2026-01-31';
  const want = {
    'Mutation.resetNodeward': 'Zmo Pro is using it but will stop during 2025, will be removed 2026-01-31',
    'Mutation.addDevicesPassword': useV2,
    'Mutation.addDevicesToSite': useV2,
    'Mutation.setDevicePassword': useV2,
    'Mutation.setDeviceRootPassword': useV2,
    'Mutation.setDeviceRootPasswordOnAll': useV2,
    'Mutation.addExistingDeviceUserToBeMaintainedByTheSystem': neverUsed,
    'DeviceInterface.credentialsStatus': noCredentials,
    'VexoDevice.credentialsStatus': noCredentials,
    'OnvifDevice.credentialsStatus': noCredentials,
    'Site.deviceUsersMaintainedByTheSystem': neverUsed,
    'DeviceSortBy.credentialsStatus_ASC': noCredentials,
    'DeviceSortBy.credentialsStatus_DESC': noCredentials,
    'DeviceColumn.credentialsStatus': noCredentials,
    'DeviceProperty.credentialsStatus': noCredentials,
    'DeviceProperty.isRootPasswordNotSet': 'the device should have initial account if part of site , will be removed 2026-01-31',
    'DeviceStatus.NO_CREDENTIALS': 'Device will be removed from site bad credentials, will be removed 2026-01-31',
    'DeviceStatus.NO_ROOT_CREDENTIALS': 'Device have to set the root password when added to the site, will be removed 2026-01-31',
  };
  const got = {};
  for (const t of named) {
    const members = t.getFields ? Object.values(t.getFields()) : t.getValues ? t.getValues() : [];
    for (const m of members) {
      if (m.deprecationReason != null) got[`${t.name}.${m.name}`] = m.deprecationReason;
      for (const a of m.args || []) assert.equal(a.deprecationReason, undefined, `${t.name}.${m.name}(${a.name})`);
    }
  }
  assert.deepEqual(got, want);
  assert.equal(Object.keys(got).length, 18);
});

check('introspection answers the deprecated elements too', () => {
  const r = g.graphqlSync({ schema, source: g.getIntrospectionQuery() });
  assert.equal(r.errors, undefined);
  let n = 0;
  for (const t of r.data.__schema.types) {
    n += (t.fields || []).filter((f) => f.isDeprecated).length;
    n += (t.enumValues || []).filter((v) => v.isDeprecated).length;
  }
  assert.equal(n, 18);
});

check('the 11 declarations that no field uses', () => {
  const used = new Set(roots);
  for (const d of schema.getDirectives()) for (const a of d.args) used.add(g.getNamedType(a.type).name);
  for (const t of named) {
    if (!t.getFields) continue;
    for (const f of Object.values(t.getFields())) {
      used.add(g.getNamedType(f.type).name);
      for (const a of f.args || []) used.add(g.getNamedType(a.type).name);
    }
  }
  // An object type is reached through the interface it implements.
  for (const t of named) {
    if (t instanceof g.GraphQLObjectType && t.getInterfaces().some((i) => used.has(i.name))) used.add(t.name);
  }
  const unused = named.filter((t) => !used.has(t.name) && !builtinScalars.includes(t.name)).map((t) => t.name);
  assert.deepEqual(unused.sort(), [
    'GetDevicePoliciesPayload', 'DevicePoliciesPayload', 'systemLogsInput', 'SystemSummaryInputV2',
    'WarrantyMonths', 'UserAccessRights', 'DevicesInput', 'DeviceSelectionInput', 'DeviceSelectionInputV2',
    'FetchSnapshotInput', 'CheckDevicePasswordInput',
  ].sort());
  const usedEnums = named.filter((t) => t instanceof g.GraphQLEnumType && used.has(t.name));
  assert.equal(usedEnums.length, 33);
});

// The operations each root field lists in @permissions, read from the document.
function permissions() {
  const out = {};
  for (const def of g.parse(text).definitions) {
    if (!def.fields) continue;
    for (const f of def.fields) {
      for (const d of f.directives || []) {
        if (d.name.value !== 'permissions') continue;
        assert.equal(d.arguments.length, 1);
        assert.equal(d.arguments[0].name.value, 'operations');
        out[`${def.name.value}.${f.name.value}`] = d.arguments[0].value.values.map((v) => v.value);
      }
    }
  }
  return out;
}

check('@permissions on every root field but triggerDeviceDiscovery, and nowhere else', () => {
  const viewer = ['Query.devices', 'Query.policies', 'Query.site', 'Query.systemLogs', 'Query.systemSummary',
    'Query.about', 'Query.tasks', 'Query.taskGroup', 'Query.firmwarePolicies', 'Subscription.deviceDiscoveryResult'];
  const want = {};
  for (const [r, f] of allRootFields) {
    const key = `${r}.${f.name}`;
    if (key === 'Mutation.triggerDeviceDiscovery') continue;
    want[key] = viewer.includes(key) ? ['orl_admin', 'orl_viewer'] : ['orl_admin'];
  }
  assert.deepEqual(permissions(), want);
  assert.equal(Object.keys(want).length, 47);
});

check('root fields take one argument named input, of an input type', () => {
  for (const [r, f] of allRootFields) {
    if (f.args.length === 0) continue;
    assert.deepEqual(f.args.map((a) => a.name), ['input'], `${r}.${f.name}`);
    assert.ok(g.getNamedType(f.args[0].type) instanceof g.GraphQLInputObjectType, `${r}.${f.name}`);
  }
  const withArgs = (t) => Object.values(schema.getType(t).getFields()).filter((f) => (f.args || []).length).map((f) => f.name);
  assert.deepEqual(withArgs('Site'), ['allPolicies']);
  assert.deepEqual(withArgs('SummaryPayload'), ['warrantyExpirationDistribution']);
  for (const t of named) {
    if (t.getFields && !roots.includes(t.name) && !['Site', 'SummaryPayload'].includes(t.name)) {
      assert.deepEqual(withArgs(t.name), [], t.name);
    }
  }
});

check('input types without an Input suffix', () => {
  const bare = ofKind(g.GraphQLInputObjectType).filter((n) => !/Input(V2)?$/.test(n));
  assert.deepEqual(bare.sort(), ['DeviceSelection', 'DeviceFilter', 'DeviceFirmwarePolicy', 'DeviceInformation',
    'DeviceApplications', 'RemoveApp', 'AppState', 'DevicesToUpgrade'].sort());
});

check('Time is output only', () => {
  for (const t of named) {
    if (!t.getFields) continue;
    for (const f of Object.values(t.getFields())) {
      if (t instanceof g.GraphQLInputObjectType) assert.notEqual(g.getNamedType(f.type).name, 'Time', `${t.name}.${f.name}`);
      for (const a of f.args || []) assert.notEqual(g.getNamedType(a.type).name, 'Time', `${t.name}.${f.name}`);
    }
  }
});

check('payloads without content carry only a nullable empty Boolean', () => {
  for (const t of named) {
    if (!(t instanceof g.GraphQLObjectType)) continue;
    const fields = Object.values(t.getFields());
    if (!fields.some((f) => f.name === 'empty')) continue;
    assert.equal(fields.length, 1, t.name);
    assert.equal(String(fields[0].type), t.name === 'deleteIpRangePayload' ? 'Boolean!' : 'Boolean', t.name);
  }
});

check('the device types and their interface', () => {
  const sig = (t) => Object.values(schema.getType(t).getFields()).map((f) => `${f.name}: ${f.type}`);
  const iface = sig('DeviceInterface');
  assert.equal(iface.length, 21);
  assert.deepEqual(sig('OnvifDevice'), iface);
  const vexo = sig('VexoDevice');
  assert.equal(vexo.length, 21 + 16);
  // The interface's fields keep their relative order within VexoDevice.
  assert.deepEqual(vexo.filter((f) => iface.includes(f)), iface);
  assert.deepEqual(schema.getPossibleTypes(schema.getType('DeviceInterface')).map((t) => t.name), ['VexoDevice', 'OnvifDevice']);
});

check('the schema names its version', () => {
  assert.match(text, /Schema version 10\.0\.2\./);
  const about = schema.getType('AboutPayload').getFields().schemaVersion;
  assert.equal(String(about.type), 'String!');
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${e.message}`);
  }
}
console.log(`${checks.length - failed} of ${checks.length} checks passed`);
process.exit(failed ? 1 : 0);
