// Lets node load page modules that import the generated icon drawings
// (which only the build writes into vendor/) and fetch files of the tree.
import { register } from 'node:module';

const hooks = `export async function resolve(spec, ctx, next) {
  if (spec.endsWith('/vendor/lucide.js')) return { url: 'data:text/javascript,export default {}', shortCircuit: true };
  return next(spec, ctx);
}`;
register('data:text/javascript,' + encodeURIComponent(hooks));

// Page modules fetch files beside them (the limits the service shares):
// under node those are read from the tree.
const netFetch = globalThis.fetch;
globalThis.fetch = async (input, init) => {
  const url = String(input?.url ?? input);
  if (!url.startsWith('file:')) return netFetch(input, init);
  const { readFile } = await import('node:fs/promises');
  return new Response(await readFile(new URL(url)), { status: 200 });
};
