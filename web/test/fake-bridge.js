// A stand-in for the native shell's bridge object, for tests. It must stay self-contained: the
// browser tests inject its source text into the page before any script runs.
//
// Answers are set per command as {answer} or {error} (a rejection value), optionally with
// {delayMs}, or as {hold: true}: the call then waits until the test settles it with
// `settle(command, {answer} or {error})`; an api_get path can have its own answer under "api_get <path>"; `window.__fakeShell` lets a test change answers, emit events and read the calls made.
export function installFakeBridge(win, responses) {
  let nextId = 1;
  const channels = new Map();
  const listeners = new Map(); // event name -> Map(eventId -> channel id)
  const calls = [];
  const held = [];
  const table = Object.assign(
    {
      app_config: { answer: { webUrl: 'http://127.0.0.1:3100' } },
      restore_session: { answer: null },
      take_pending_dudo: { answer: null },
      detect_tools: { answer: { tools: [], desktopApps: [] } },
      update_tray: { answer: null },
      'plugin:opener|open_url': { answer: null },
      'plugin:updater|check': { answer: null },
      'plugin:app|version': { answer: '0.1.0' },
    },
    responses || {},
  );

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || function () {};
      channels.set(this.id, this);
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  function settle(spec, command) {
    if (spec && spec.hold) {
      return new Promise(function (resolve, reject) {
        held.push({ command: command, resolve: resolve, reject: reject });
      });
    }
    return new Promise(function (resolve, reject) {
      const done = function () {
        if (spec && 'error' in spec) reject(spec.error);
        else resolve(spec ? spec.answer : undefined);
      };
      if (spec && spec.delayMs) setTimeout(done, spec.delayMs);
      else done();
    });
  }

  function invoke(command, args) {
    // Arguments travel as JSON, channels as "__CHANNEL__:<id>", exactly as they reach the shell.
    args = JSON.parse(JSON.stringify(args || {}));
    calls.push({ command: command, args: args, at: Date.now() });
    if (command === 'plugin:event|listen') {
      const channelId = Number(String(args.handler).split(':')[1]);
      const eventId = nextId++;
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(eventId, channelId);
      return Promise.resolve(eventId);
    }
    if (command === 'plugin:event|unlisten') {
      const forEvent = listeners.get(args.event);
      if (forEvent) forEvent.delete(args.eventId);
      return Promise.resolve(null);
    }
    // "api_get /api/cli/me" answers that path only, ahead of a plain "api_get".
    if (typeof args.path === 'string' && command + ' ' + args.path in table) {
      return settle(table[command + ' ' + args.path], command);
    }
    if (!(command in table)) return Promise.reject('command ' + command + ' not found');
    return settle(table[command], command);
  }

  const bridge = {
    invoke: invoke,
    listen: function (event, handler) {
      const channel = new Channel(handler);
      return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: channel }).then(
        function (eventId) {
          return function () {
            channels.delete(channel.id);
            return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
          };
        },
      );
    },
    Channel: Channel,
    __deliver: function (message) {
      const channel = channels.get(message.id);
      if (channel) channel.onmessage(message.payload);
    },
  };

  win.__CORVANTA_SHELL__ = bridge;
  win.__fakeShell = {
    calls: calls,
    respond: function (command, spec) {
      table[command] = spec;
    },
    emit: function (event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return 0;
      forEvent.forEach(function (channelId, eventId) {
        bridge.__deliver({
          kind: 'channel',
          id: channelId,
          payload: { event: event, id: eventId, payload: payload === undefined ? null : payload },
        });
      });
      return forEvent.size;
    },
    listenerCount: function (event) {
      const forEvent = listeners.get(event);
      return forEvent ? forEvent.size : 0;
    },
    callsOf: function (command) {
      return calls.filter(function (c) {
        return c.command === command;
      });
    },
    /** Ends the oldest held call of a command; false when none is held. */
    settle: function (command, spec) {
      const at = held.findIndex(function (h) {
        return h.command === command;
      });
      if (at < 0) return false;
      const call = held.splice(at, 1)[0];
      if (spec && 'error' in spec) call.reject(spec.error);
      else call.resolve(spec ? spec.answer : undefined);
      return true;
    },
    heldCount: function (command) {
      return held.filter(function (h) {
        return h.command === command;
      }).length;
    },
    deliver: function (channelId, payload) {
      bridge.__deliver({ kind: 'channel', id: channelId, payload: payload });
    },
  };
  return win.__fakeShell;
}
