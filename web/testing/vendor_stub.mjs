// Lets node load page modules that import the generated icon drawings,
// which only the build writes into vendor/.
import { register } from 'node:module';

const hooks = `export async function resolve(spec, ctx, next) {
  if (spec.endsWith('/vendor/lucide.js')) return { url: 'data:text/javascript,export default {}', shortCircuit: true };
  return next(spec, ctx);
}`;
register('data:text/javascript,' + encodeURIComponent(hooks));
