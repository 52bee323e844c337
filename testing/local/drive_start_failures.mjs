// The local run as it meets a machine whose windows cannot open, with the
// real script and programs. Without any display (no DISPLAY, no
// WAYLAND_DISPLAY, as over SSH) it must start nothing and say what to do
// instead. With a display that cannot be reached, the network comes up and
// both programs end in their first seconds: the run must show the end of a
// program's log, never say "ready", exit non-zero and leave nothing running.
// On the way it must say what it waits for at least every 10 s.
//   node drive_start_failures.mjs <run-local> <state folder> [unused]
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

import { longestSilence, networkStillRunning } from './local_run.mjs';

const [runLocal, state] = process.argv.slice(2);
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`start failures: ${what} after ${since()}`);
const fail = (why) => {
  console.error(`${why} (after ${since()})`);
  process.exit(1);
};

// One run-local to its end, with this environment: its exit and what it said.
function runToEnd(folder, env, args = []) {
  const clean = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete clean[name];
  const run = spawn('setpriv', ['--pdeathsig', 'INT', '--', runLocal, '--no-build', '--state', folder, ...args],
                    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...clean, ...env } });
  let out = '';
  let err = '';
  run.stdout.on('data', (chunk) => { out += chunk; });
  run.stderr.on('data', (chunk) => { err += chunk; process.stderr.write(chunk); });
  return new Promise((resolve) => run.on('close', (code, signal) => resolve({ code, signal, out, err })));
}

// A display number no X server of this machine answers on.
function unusedDisplay() {
  for (let n = 97; n < 200; n++) if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return `:${n}`;
  return fail('no free display number');
}

// ---- no display at all: nothing starts, and the way out is named
{
  const folder = `${state}/no-display`;
  const { code, out, err } = await runToEnd(folder, {});
  if (code === 0) fail('run-local without a display exited 0');
  if (/^ready$/m.test(out)) fail('run-local without a display said "ready"');
  for (const hint of ['--headless', 'xvfb-run']) {
    if (!err.includes(hint)) fail(`run-local without a display does not mention ${hint}: ${err}`);
  }
  if (existsSync(folder)) fail('run-local without a display made its state folder: it started before checking');
  note(`without a display it stops at once (code ${code}) and names --headless and xvfb-run`);
}

// ---- a display nobody answers on: the programs end at once
{
  const folder = `${state}/unreachable-display`;
  const display = unusedDisplay();
  const { code, signal, out, err } = await runToEnd(folder, { DISPLAY: display });
  if (code === 0 || signal) fail(`run-local with the programs ended exited with ${signal ?? `code ${code}`}`);
  if (/^ready$/m.test(out)) fail('run-local said "ready" although its programs had ended');
  if (!/profile-[ab] ended after \d+ s, before its window opened/.test(err)) fail('run-local did not say which program ended');
  // The program's own words, from its log.
  if (!err.includes(`could not connect to display ${display}`)) fail('the end of the program\'s log is not shown');
  if (/\bAborted\b/.test(err)) fail('the shell\'s own "Aborted" line reached the terminal');
  const left = networkStillRunning(folder);
  if (left.length) fail(`programs of the network still run after the run ended: ${left.join(' ')}`);
  // The wait's own bound: a line every 10 s, and the half second between its
  // looks at what it waits for.
  const silence = longestSilence(err);
  if (silence > 11) fail(`run-local was silent for ${silence.toFixed(1)} s`);
  note(`with an unreachable display it shows the program's log and exits with code ${code}; `
       + `its longest silence was ${silence.toFixed(1)} s`);
}
