// Checks a value against the JSON Schema keywords that docs/openapi.yaml
// uses. A keyword or type outside them fails the check, so a schema that
// grows one cannot pass unread.

const keywords = new Set([
  'type', 'required', 'properties', 'additionalProperties', 'const', 'enum', 'pattern', 'minimum', 'maximum',
  'description',
]);

const typeTests = {
  object: (value) => value !== null && typeof value === 'object' && !Array.isArray(value),
  string: (value) => typeof value === 'string',
  integer: (value) => Number.isInteger(value),
};

// The ways `value` breaks `schema`, as sentences naming where; none: it fits.
export function schemaProblems(schema, value, where = 'the value') {
  const problems = [];
  for (const keyword of Object.keys(schema)) {
    if (!keywords.has(keyword)) problems.push(`${where}: the schema uses "${keyword}", which this check does not know`);
  }
  if (!['undefined', 'boolean'].includes(typeof schema.additionalProperties)) {
    problems.push(`${where}: additionalProperties other than true or false is not known to this check`);
  }
  if (schema.type !== undefined) {
    const fits = typeTests[schema.type];
    if (!fits) problems.push(`${where}: the schema's type "${schema.type}" is not one this check knows`);
    else if (!fits(value)) return [...problems, `${where}: ${JSON.stringify(value)} is not of type ${schema.type}`];
  }
  if ('const' in schema && JSON.stringify(value) !== JSON.stringify(schema.const)) {
    problems.push(`${where}: ${JSON.stringify(value)} is not ${JSON.stringify(schema.const)}`);
  }
  if (schema.enum && !schema.enum.some((allowed) => JSON.stringify(allowed) === JSON.stringify(value))) {
    problems.push(`${where}: ${JSON.stringify(value)} is none of the documented values`);
  }
  if (schema.pattern !== undefined && !(typeof value === 'string' && new RegExp(schema.pattern, 'u').test(value))) {
    problems.push(`${where}: ${JSON.stringify(value)} does not match ${schema.pattern}`);
  }
  if (schema.minimum !== undefined && !(value >= schema.minimum)) problems.push(`${where}: ${value} < ${schema.minimum}`);
  if (schema.maximum !== undefined && !(value <= schema.maximum)) problems.push(`${where}: ${value} > ${schema.maximum}`);
  if (typeTests.object(value)) {
    for (const member of schema.required ?? []) {
      if (!(member in value)) problems.push(`${where}: the member "${member}" is missing`);
    }
    for (const [member, memberValue] of Object.entries(value)) {
      const memberSchema = schema.properties?.[member];
      if (memberSchema) problems.push(...schemaProblems(memberSchema, memberValue, `${where}.${member}`));
      else if (schema.additionalProperties === false) problems.push(`${where}: the member "${member}" is not documented`);
    }
  }
  return problems;
}
