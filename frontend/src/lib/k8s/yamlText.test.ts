// @vitest-environment node
import { metadataResourceVersion } from './yamlText';

test.each([
  ['top-level metadata', 'apiVersion: v1\nkind: Pod\nmetadata:\n  name: a\n  resourceVersion: "123"\nspec: {}\n', '123'],
  ['unquoted', 'metadata:\n  resourceVersion: 77\n', '77'],
  ['data before metadata holds one', 'apiVersion: v1\ndata:\n  cfg: |\n    resourceVersion: 1\n  resourceVersion: "1"\nkind: ConfigMap\nmetadata:\n  name: c\n  resourceVersion: "4501"\n', '4501'],
  ['an annotation value holds one', 'metadata:\n  annotations:\n    x: "resourceVersion: 9"\n    resourceVersion: "9"\n  name: c\n  resourceVersion: "12"\n', '12'],
  ['none', 'kind: ConfigMap\ndata:\n  resourceVersion: "1"\n', ''],
  ['metadata without one', 'metadata:\n  name: c\nspec:\n  resourceVersion: "3"\n', ''],
])('%s', (_n, text, want) => {
  expect(metadataResourceVersion(text)).toBe(want);
});
