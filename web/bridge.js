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
 *
 * Before the bridge object, the script applies the page tweaks that make the
 * page cheaper to draw (CSS overrides, paused endless animations, paused
 * background videos); the program replaces them at run time through
 * configChanged {tweaks}. With cfg.probe the page reports its WebGL renderer
 * and frame rate to the program, 1.5 s and 15 s after connecting.
 */

var CVD_VERSION = typeof __CVD_VERSION__ !== "undefined" ? String(__CVD_VERSION__) : "0";
var CVD_CFG = typeof __CVD_CFG__ !== "undefined" && __CVD_CFG__ ? __CVD_CFG__ : {};

// Page tweaks. Runs in every document, also when a bridge object exists already.
var setLite = (function () {
  var LITE_STYLE_ID = "cvd-lite-style";
  var LITE_CSS = {
    anim:
      "*,*::before,*::after{animation-duration:1ms!important;animation-delay:0s!important;" +
      "animation-iteration-count:1!important;transition-duration:1ms!important;" +
      "transition-delay:0s!important;scroll-behavior:auto!important}",
    backdrop: "*,*::before,*::after{backdrop-filter:none!important;-webkit-backdrop-filter:none!important}",
    filter: "[class*='blur-']:not([class*='backdrop-blur']),[style*='blur(']{filter:none!important}",
    hero: ".hero-backdrop{display:none!important}",
    heropan: ".hero-backdrop img{animation:none!important;transform:scale(1.1)!important;will-change:auto!important}"
  };
  var LITE_CSS_ORDER = ["anim", "backdrop", "filter", "hero", "heropan"];
  // A single-page site leaves the animations of replaced views behind.
  var MAX_CALMED = 2000;
  var KEEP_CALMED = 1000;

  var liteTweaks = Object.create(null);
  var calmed = [];
  var calmPending = false;

  function tweakOn(name) {
    return !!liteTweaks[name];
  }

  function liteStyleText() {
    var text = "";
    for (var i = 0; i < LITE_CSS_ORDER.length; i++)
      if (tweakOn(LITE_CSS_ORDER[i])) text += LITE_CSS[LITE_CSS_ORDER[i]] + "\n";
    return text;
  }

  function isBackgroundVideo(el) {
    return !!el && el.tagName === "VIDEO" && el.muted === true && !el.controls;
  }

  function pauseBackgroundVideos() {
    var videos = document.getElementsByTagName("video");
    for (var i = 0; i < videos.length; i++) {
      try {
        if (isBackgroundVideo(videos[i]) && !videos[i].paused) videos[i].pause();
      } catch (e) {}
    }
  }

  function calmAnimations() {
    if (typeof document.getAnimations !== "function") return;
    if (!tweakOn("infinite")) {
      for (var i = 0; i < calmed.length; i++) {
        try {
          calmed[i].play();
        } catch (e) {}
      }
      calmed = [];
      return;
    }
    var animations;
    try {
      animations = document.getAnimations();
    } catch (e) {
      return;
    }
    for (var j = 0; j < animations.length; j++) {
      try {
        var a = animations[j];
        if (a.effect && a.effect.getTiming().iterations === Infinity && a.playState === "running") {
          a.pause();
          calmed.push(a);
        }
      } catch (e) {}
    }
    if (calmed.length > MAX_CALMED) calmed = calmed.slice(calmed.length - KEEP_CALMED);
  }

  function applyLite() {
    var style = document.getElementById(LITE_STYLE_ID);
    var css = liteStyleText();
    if (!css) {
      if (style) style.textContent = "";
    } else {
      if (!style) {
        var parent = document.head || document.documentElement;
        if (!parent) return;  // the observer below runs again once the head exists
        style = document.createElement("style");
        style.id = LITE_STYLE_ID;
        parent.appendChild(style);
      }
      if (style.textContent !== css) style.textContent = css;
    }
    var root = document.documentElement;
    if (root) {
      if (css || tweakOn("video")) root.setAttribute("data-cvd-lite", "");
      else root.removeAttribute("data-cvd-lite");
    }
    if (tweakOn("video")) pauseBackgroundVideos();
    calmAnimations();
  }

  function setLite(tweaks) {
    var copy = Object.create(null);
    if (tweaks && typeof tweaks === "object")
      for (var name in tweaks) if (Object.prototype.hasOwnProperty.call(tweaks, name)) copy[name] = tweaks[name];
    liteTweaks = copy;
    applyLite();
  }

  document.addEventListener(
    "play",
    function (e) {
      if (!tweakOn("video") || !isBackgroundVideo(e.target)) return;
      try {
        e.target.pause();
      } catch (err) {}
    },
    true
  );

  // A burst of starting animations costs one calming pass.
  document.addEventListener(
    "animationstart",
    function () {
      if (!tweakOn("infinite") || calmPending) return;
      calmPending = true;
      setTimeout(function () {
        calmPending = false;
        calmAnimations();
      }, 0);
    },
    true
  );

  setLite(CVD_CFG.tweaks);
  // At document creation there is usually no head yet.
  if (!document.documentElement || !document.head) {
    var observer = new MutationObserver(function () {
      if (!document.head) return;
      observer.disconnect();
      applyLite();
    });
    observer.observe(document, { childList: true, subtree: true });
  }

  return setLite;
})();

if (!window.corvellaDesktop) {
  (function () {
    var MAX_HOLES = 32;
    var CONNECT_TRIES = 200;
    var CONNECT_INTERVAL_MS = 25;
    var PROBE_LOAD_MS = 1500;
    var PROBE_SETTLED_MS = 15000;
    var PROBE_FRAMES_MS = 2000;
    var LONG_FRAME_MS = 50;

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

    function glText(value) {
      return value === undefined || value === null ? "" : String(value);
    }

    // What the page's GPU and frame rate look like, sent once to the program.
    function probe(native, phase) {
      var report = {
        phase: phase,
        url: String(location.origin),
        dpr: window.devicePixelRatio || 1,
        cores: navigator.hardwareConcurrency || 0,
        reducedMotion: !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches),
        visibility: String(document.visibilityState),
        webgl: false
      };
      try {
        var canvas = document.createElement("canvas");
        var gl = canvas.getContext("webgl") || canvas.getContext("experimental-webgl");
        if (gl) {
          report.webgl = true;
          var info = gl.getExtension("WEBGL_debug_renderer_info");
          report.renderer = glText(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
          report.vendor = glText(gl.getParameter(info ? info.UNMASKED_VENDOR_WEBGL : gl.VENDOR));
          var lose = gl.getExtension("WEBGL_lose_context");
          if (lose) lose.loseContext();
        }
      } catch (e) {
        report.webglError = String(e);
      }

      var intervals = [];
      var first = -1;
      var last = -1;
      function frame(t) {
        if (first < 0) first = t;
        else intervals.push(t - last);
        last = t;
        if (t - first < PROBE_FRAMES_MS) requestAnimationFrame(frame);
        else finish();
      }
      function finish() {
        intervals.sort(function (a, b) {
          return a - b;
        });
        var n = intervals.length;
        var sum = 0;
        var longFrames = 0;
        for (var i = 0; i < n; i++) {
          sum += intervals[i];
          if (intervals[i] > LONG_FRAME_MS) longFrames++;
        }
        report.frames = n;
        report.fps = n && sum > 0 ? (1000 * n) / sum : 0;
        report.p95ms = n ? intervals[Math.min(n - 1, Math.floor(n * 0.95))] : 0;
        report.longFrames = longFrames;
        try {
          native.reportClientInfo(report, takeId());
        } catch (e) {}
      }
      requestAnimationFrame(frame);
    }

    function onConnected(native) {
      native.reply.connect(function (id, result) {
        var settle = waiting[id];
        if (!settle) return;
        delete waiting[id];
        settle(result);
      });
      native.playerEvent.connect(dispatch);
      if (native.configChanged) {
        native.configChanged.connect(function (cfg) {
          if (cfg && typeof cfg === "object" && Object.prototype.hasOwnProperty.call(cfg, "tweaks")) setLite(cfg.tweaks);
        });
      }
      settleBridge(native);
      if (CVD_CFG.probe === true) {
        setTimeout(function () {
          probe(native, "load");
        }, PROBE_LOAD_MS);
        setTimeout(function () {
          probe(native, "settled");
        }, PROBE_SETTLED_MS);
      }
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
