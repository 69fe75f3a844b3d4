/*
 * Corvella Desktop page bridge: window.corvellaDesktop
 *
 * Injected into every main-frame document before the page's own scripts, in
 * one function together with Qt's web-channel client, which therefore never
 * becomes a global of the page. The wrapper defines __CVD_VERSION__ (the
 * program version) and __CVD_CFG__ ({tweaks, probe, capabilities}).
 *
 * The page object (frozen):
 *   version                        the program version
 *   capabilities                   frozen list, e.g. ["holes", "openExternal"]
 *   ready                          promise of true once the program is connected
 *   availability(animeId, ep)      promise of {ok, available, sources, reason}
 *   isAvailable(animeId, ep)       promise of true when the episode can play natively
 *   play({animeId, episode, title, dub, subtitle})
 *                                  promise of {ok: true, sources} or {ok: false, reason, ...}
 *   getTracks()                    promise of {ok, animeId, episode, dubs, subtitles}
 *   setDub(label)                  switch the dub (no answer)
 *   setSubtitle(id)                player subtitle track id, 0 = off (no answer)
 *   setVideoRect({x, y, width, height, visible, dpr, holes})
 *                                  where the player box is, in CSS pixels, and which
 *                                  rectangles of it stay page (no answer)
 *   openExternal(url)              promise of {ok: true} or {ok: false, reason}
 *   stop()                         stop native playback; the page hears "closed"
 *   on(type, handler)              player events: "started", "closed", "fallback",
 *                                  "episode", "tracks"
 *
 * Every player event is also dispatched as the window event
 * "corvelladesktop:<type>" with the event as its detail; "corvelladesktop:ready"
 * comes once connected, with {version}.
 */

var CVD_VERSION = typeof __CVD_VERSION__ !== "undefined" ? String(__CVD_VERSION__) : "0";
var CVD_CFG = typeof __CVD_CFG__ !== "undefined" && __CVD_CFG__ ? __CVD_CFG__ : {};

if (!window.corvellaDesktop) {
  (function () {
    var MAX_HOLES = 32;
    var CONNECT_TRIES = 200;
    var CONNECT_INTERVAL_MS = 25;

    var nextId = 1;
    // Plain maps: a page's event type or id can never reach Object.prototype.
    var waiting = Object.create(null);
    var listeners = Object.create(null);

    var settleBridge;
    var bridgeReady = new Promise(function (resolve) {
      settleBridge = resolve;
    });

    function takeId() {
      return nextId++;
    }

    function dispatch(ev) {
      var type = ev && ev.type !== undefined ? String(ev.type) : "";
      var handlers = (listeners[type] || []).slice();
      for (var i = 0; i < handlers.length; i++) {
        try {
          handlers[i](ev);
        } catch (e) {
          console.error("corvellaDesktop: " + type + " handler failed: " + e);
        }
      }
      window.dispatchEvent(new CustomEvent("corvelladesktop:" + type, { detail: ev }));
    }

    function onConnected(native) {
      native.reply.connect(function (id, result) {
        var settle = waiting[id];
        if (!settle) return;
        delete waiting[id];
        settle(result);
      });
      native.playerEvent.connect(dispatch);
      settleBridge(native);
      window.dispatchEvent(new CustomEvent("corvelladesktop:ready", { detail: { version: CVD_VERSION } }));
    }

    var triesLeft = CONNECT_TRIES;
    function connect() {
      if (window.qt && window.qt.webChannelTransport) {
        new QWebChannel(window.qt.webChannelTransport, function (channel) {
          var native = channel.objects.corvellaDesktop;
          if (native) onConnected(native);
        });
        return;
      }
      if (triesLeft-- > 0) setTimeout(connect, CONNECT_INTERVAL_MS);
    }
    connect();

    // A call with an answer: the promise settles with the reply of its id.
    function request(method, args) {
      return bridgeReady.then(function (native) {
        return new Promise(function (resolve) {
          var id = takeId();
          waiting[id] = resolve;
          try {
            native[method].apply(native, args.concat([id]));
          } catch (e) {
            delete waiting[id];
            throw e;
          }
        });
      });
    }

    // A call without an answer; it still uses up a request id.
    function send(method, args) {
      bridgeReady.then(function (native) {
        try {
          native[method].apply(native, args.concat([takeId()]));
        } catch (e) {
          console.error("corvellaDesktop: " + method + " failed: " + e);
        }
      });
    }

    function numberOr(value, fallback) {
      var n = Number(value);
      return isFinite(n) ? n : fallback;
    }

    function text(value) {
      return value === undefined || value === null ? "" : String(value);
    }

    function availability(animeId, episode) {
      return request("isAvailable", [Number(animeId), Number(episode)]);
    }

    function videoRectArgs(r) {
      r = r === undefined || r === null ? {} : r;
      var holes = [];
      if (Array.isArray(r.holes)) {
        for (var i = 0; i < r.holes.length && holes.length < MAX_HOLES; i++) {
          var h = r.holes[i] === undefined || r.holes[i] === null ? {} : r.holes[i];
          var w = numberOr(h.width, 0);
          var ht = numberOr(h.height, 0);
          if (w > 0 && ht > 0) holes.push({ x: numberOr(h.x, 0), y: numberOr(h.y, 0), width: w, height: ht });
        }
      }
      return {
        x: numberOr(r.x, 0),
        y: numberOr(r.y, 0),
        width: numberOr(r.width, 0),
        height: numberOr(r.height, 0),
        visible: r.visible !== false,
        dpr: numberOr(r.dpr, 0) || 1,
        holes: holes
      };
    }

    var capabilities = Array.isArray(CVD_CFG.capabilities) ? CVD_CFG.capabilities.slice() : [];

    var api = {
      version: CVD_VERSION,
      capabilities: Object.freeze(capabilities),
      ready: bridgeReady.then(function () {
        return true;
      }),
      availability: availability,
      isAvailable: function (animeId, episode) {
        return availability(animeId, episode).then(function (answer) {
          return !!answer && answer.available === true;
        });
      },
      play: function (o) {
        o = o === undefined || o === null ? {} : o;
        return request("play", [
          {
            animeId: Number(o.animeId),
            episode: Number(o.episode) || 1,
            title: o.title ? String(o.title) : "",
            dub: o.dub ? String(o.dub) : "",
            subtitle: o.subtitle ? String(o.subtitle) : ""
          }
        ]);
      },
      getTracks: function () {
        return request("getTracks", []);
      },
      setDub: function (label) {
        send("setDub", [text(label)]);
      },
      setSubtitle: function (id) {
        send("setSubtitle", [numberOr(id, 0)]);
      },
      setVideoRect: function (r) {
        send("setVideoRect", [videoRectArgs(r)]);
      },
      openExternal: function (url) {
        return request("openExternal", [text(url)]);
      },
      stop: function () {
        send("stop", []);
      },
      on: function (type, handler) {
        if (typeof handler !== "function") return;
        var key = String(type);
        (listeners[key] = listeners[key] || []).push(handler);
      }
    };

    Object.defineProperty(window, "corvellaDesktop", {
      value: Object.freeze(api),
      writable: false,
      configurable: false,
      enumerable: true
    });
  })();
}
