// What every benchmark shares with bench/run: its size, its figure line,
// how it treats a missed target, and the median its figures are taken as.
//
// BENCH_SMOKE=1 runs a benchmark at its smoke size (a few rounds, small
// data) so that `make test` sees it still runs; the figures of such a run
// say nothing about speed and a missed target fails nothing then.

export const SMOKE = process.env.BENCH_SMOKE === '1';

/** The full size, or the smoke size under BENCH_SMOKE=1; `env` names a variable that overrides both. */
export function size(full, smoke, env) {
  const given = env ? process.env[env] : undefined;
  return given !== undefined && given !== '' ? Number(given) : SMOKE ? smoke : full;
}

/** The one line bench/run puts in its table's last column. */
export function figure(text) {
  console.log(`figure: ${text}${SMOKE ? ' (smoke size)' : ''}`);
}

/** A target missed in a full run fails the benchmark; at smoke size it cannot. */
export function missed(isMissed) {
  if (isMissed && !SMOKE) process.exitCode = 1;
}

/** The middle value of a list of numbers (the upper one of an even count); the list is left as it is. */
export function median(values) {
  return [...values].sort((a, b) => a - b)[values.length >> 1];
}
