// The command channel the page tests put in place of the program's: commands
// are noted in `calls` and answered from `answers` (a value, a function of the
// arguments, or an Error whose message is the failure text); `push` hands an
// event to everything listening to it.
export async function fakeChannel(answers) {
  const calls = [];
  const listeners = new Map();
  const blocks = await import('../src/blocks.js');
  blocks.setTransport({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (answer instanceof Error) throw answer.message;
      return typeof answer === 'function' ? answer(args) : answer ?? null;
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  });
  const push = (payload, event = 'qen://event') => { for (const fn of [...(listeners.get(event) ?? [])]) fn({ payload }); };
  return { calls, listeners, push };
}
