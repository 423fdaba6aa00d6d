/* cvp.js: control variables for the pages of this server, without a framework.
 *
 *   cvp.watch(names, onChange[, onMissing[, onState]]) -> {close: function}
 *       onChange(name, value, current) with every variable's current value (current true: what
 *       the stream sends as it opens, or again after it fell behind), then on every change, over
 *       the server's event stream (/__CVPEVENTS, at most 8 names a stream: more names take more
 *       streams). onMissing(name) for a name that names no variable, and for a variable when it
 *       is deleted; a variable created again comes back through onChange. names "*" follows
 *       every variable on one stream: each current value, then every change, every new variable
 *       (onChange) and every deleted one (onMissing).
 *       onState(state) whenever the view's state changes: "connecting" (opening its stream, or
 *       the browser opening it again after it broke), "live" (the server answered with the
 *       values) or "refused" (the server has no stream to spare: too many live views are open;
 *       it stays so, trying again after 1, 2, 4 ... up to 15 seconds, until a stream is free).
 *       A stream that breaks is opened again, waiting longer each time; a page the browser keeps
 *       for going back gives its streams up until it is shown again.
 *   cvp.get(name) -> Promise of the value
 *   cvp.set(name, value), cvp.create(name, value), cvp.remove(name) -> Promise of 0
 *       through "GET /ZZCVPOP?op=". A refusal rejects with an Error whose .message says in words
 *       why (cvp.meaning of its code), whose .code is the server's result code (-5 no such
 *       variable, -9 exists, -16 busy, ...; an HTTP status for a reply that was no CVP answer, -2
 *       when no reply came) and whose .op names the request; a set that is busy is repeated for
 *       up to two seconds first, as the client library does.
 *   cvp.meaning(code) -> what a result code means, in words for the page's reader
 *   cvp.bind(root[, onState])
 *       every element under root with data-cvp="NAME" shows that variable's value, live; a
 *       link with data-cvp-set="NAME" and data-cvp-value="VALUE" sets it instead of navigating.
 *       onState as for cvp.watch.
 *
 * Values reach the page as text (textContent), never as HTML. Names are sent as they are written,
 * so they are made of letters, digits and _ . - : + ! $ ' ( ) * , ; @ ~ / [ ] (any other name is
 * refused with code -13 before anything is sent); values may be any text.
 */
(function (global) {
    "use strict";

    var EVENTS = "/__CVPEVENTS";
    var DOOR = "/ZZCVPOP?op=";
    var NAMES_PER_STREAM = 8;
    var VALUE_MAX = 128;          /* characters of an encoded value that the server keeps */
    var BUSY = -16, BAD_NAME = -13, TOO_LONG = -7;
    var BUSY_TRIES = 40, BUSY_WAIT_MS = 50;
    var RETRY_FIRST_MS = 1000, RETRY_MAX_MS = 15000;
    var EVERY_VARIABLE = "*";

    var NO_REPLY = -2;
    var MEANING = {
        "-2": "the server did not answer", "-5": "there is no such variable",
        "-6": "the variable store is full", "-7": "the value is too long",
        "-9": "a variable of that name exists already",
        "-13": "the name may hold only letters, digits and _ . - : + ! $ ' ( ) * , ; @ ~ / [ ]",
        "-14": "the name is longer than 32 characters",
        "-16": "the server was still passing on the last change; try again",
        "-19": "the request was incomplete",
        "401": "a login is needed", "403": "this is not allowed", "404": "the server does not offer it",
        "503": "the server is busy; try again"
    };

    function meaning(code) {
        return MEANING[String(code)] || "the server refused it";
    }

    function failure(code, what) {
        var e = new Error(meaning(code));
        e.code = code;
        e.op = what;
        return e;
    }

    /* The server escapes "%" as "%%" and every control or non-ASCII byte as "%" and two hex
     * digits; the bytes are UTF-8 text as far as they are valid. */
    function decode(text) {
        var bytes = [];
        for (var i = 0; i < text.length; i++) {
            var c = text.charCodeAt(i);
            if (c === 37 && text.charAt(i + 1) === "%") {
                bytes.push(37);
                i++;
            } else if (c === 37 && /^[0-9A-F]{2}$/.test(text.substr(i + 1, 2))) {
                bytes.push(parseInt(text.substr(i + 1, 2), 16));
                i += 2;
            } else {
                bytes.push(c & 0xFF);
            }
        }
        return new TextDecoder("utf-8").decode(new Uint8Array(bytes));
    }

    /* A value as the server decodes it: "%" and two upper-case hex digits are a byte, so every
     * byte that is not a plain character goes that way (encodeURIComponent writes upper case). */
    function encode(value) {
        return encodeURIComponent(String(value));
    }

    function checkName(name) {
        name = String(name);
        if (!/^[\w.\-:+!$'()*,;@~\/\[\]]+$/.test(name)) throw failure(BAD_NAME, "name " + JSON.stringify(name));
        return name;
    }

    /* One request through the CVP door: resolves {code, value}; the value is decoded. */
    function door(op, args) {
        return fetch(DOOR + op + "&" + args, {cache: "no-store"}).catch(function () {
            throw failure(NO_REPLY, op);
        }).then(function (reply) {
            if (!reply.ok) throw failure(reply.status, op + " answered HTTP");
            return reply.text();
        }).then(function (body) {
            var lines = body.split("\r\n");
            var code = parseInt(lines[0], 10);
            var value = lines.length > 1 && lines[1].indexOf("val=") === 0 ? decode(lines[1].slice(4)) : null;
            return {code: isNaN(code) ? -1 : code, value: value};
        });
    }

    function done(op) {
        return function (r) {
            if (r.code !== 0) throw failure(r.code, op);
            return 0;
        };
    }

    function withValue(op, name, value) {
        var encoded = encode(value);
        if (encoded.length > VALUE_MAX) return Promise.reject(failure(TOO_LONG, op + " " + name));
        return door(op, "var=" + checkName(name) + "&val=" + encoded);
    }

    function later(ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    var cvp = {meaning: meaning};

    cvp.get = function (name) {
        return Promise.resolve().then(function () {
            return door("CVPGET", "var=" + checkName(name));
        }).then(function (r) {
            if (r.code !== 0) throw failure(r.code, "CVPGET " + name);
            return r.value;
        });
    };

    cvp.set = function (name, value) {
        var tries = 0;
        function attempt() {
            return withValue("CVPSET", name, value).then(function (r) {
                if (r.code === BUSY && ++tries < BUSY_TRIES) return later(BUSY_WAIT_MS).then(attempt);
                return done("CVPSET " + name)(r);
            });
        }
        return Promise.resolve().then(attempt);
    };

    cvp.create = function (name, value) {
        return Promise.resolve().then(function () {
            return withValue("CVPCREATE", name, value);
        }).then(done("CVPCREATE " + name));
    };

    cvp.remove = function (name) {
        return Promise.resolve().then(function () {
            return door("CVPDELETE", "var=" + checkName(name));
        }).then(done("CVPDELETE " + name));
    };

    /* The streams of this page. A page the browser keeps for going back to (pagehide) gives its
     * streams up, since the server has few channels to share; they open again when it is shown. */
    var streams = [];
    global.addEventListener("pagehide", function () {
        streams.forEach(function (s) { s.pause(); });
    });
    global.addEventListener("pageshow", function (e) {
        if (e.persisted) streams.forEach(function (s) { s.resume(); });
    });

    /* One event stream for up to 8 names, or for every variable, opened again whenever it ends
     * for good; onState(state) as the stream's own state changes. */
    function stream(names, onChange, onMissing, onState) {
        var source = null, timer = null, wait = RETRY_FIRST_MS, state = null;
        var query = names.map(function (n) { return "var=" + encode(n); }).join("&");
        /* Every variable: the names the page was told of, and those of the list being sent (the
         * stream's first events, or those after a reset), so that a name the new list lacks is
         * told missing when it is whole. */
        var known = {}, listing = null;
        /* Names of the connection that were missing: when all are, the server ends the stream
         * after telling so, and the browser opening it again is no breakdown. */
        var missing = {}, missingCount = 0;
        /* Names of a stream of names whose current value has come since it opened. */
        var every = names.length === 1 && names[0] === EVERY_VARIABLE, fresh = {};

        function tell(next) {
            if (next === state) return;
            state = next;
            onState(next);
        }

        function stop() {
            if (timer) clearTimeout(timer);
            timer = null;
            if (source) source.close();
            source = null;
        }

        /* After a refusal the view stays "refused" until a stream delivers. */
        function reopen() {
            stop();
            var pause = wait * (0.75 + Math.random() / 2);   /* views refused together spread out */
            timer = setTimeout(function () { timer = null; open(); }, pause);
            wait = Math.min(wait * 2, RETRY_MAX_MS);
        }

        function delivered() {
            wait = RETRY_FIRST_MS;   /* a stream that delivers is a good one */
            tell("live");
        }

        function open() {
            if (state !== "refused") tell("connecting");
            var es = new EventSource(EVENTS + "?" + query);
            source = es;
            es.addEventListener("open", function () {
                fresh = {};
                listing = {};
                missing = {};
                missingCount = 0;
            });
            es.addEventListener("change", function (e) {
                delivered();
                var eq = e.data.indexOf("=");
                if (eq <= 0) return;
                var name = decode(e.data.slice(0, eq));
                known[name] = true;
                if (listing) listing[name] = true;
                var current = every ? listing !== null : !fresh[name];
                fresh[name] = true;
                onChange(name, decode(e.data.slice(eq + 1)), current);
            });
            es.addEventListener("missing", function (e) {
                delivered();
                var name = decode(e.data);
                delete known[name];
                if (!missing[name]) {
                    missing[name] = true;
                    missingCount++;
                }
                if (onMissing) onMissing(name);
            });
            /* Every variable: the list is whole, or comes again from the start. */
            es.addEventListener("listed", function () {
                delivered();
                var gone = Object.keys(known).filter(function (n) { return listing && !listing[n]; });
                listing = null;
                gone.forEach(function (n) {
                    delete known[n];
                    if (onMissing) onMissing(n);
                });
            });
            es.addEventListener("reset", function () { listing = {}; });
            /* No room on the server: try again later rather than at once. */
            es.addEventListener("refused", function () {
                tell("refused");
                reopen();
            });
            /* A stream the browser gave up on (an error page, a 401) is opened again by us; one it
             * is reconnecting by itself is left to it. */
            es.addEventListener("error", function () {
                if (source !== es) return;
                if (es.readyState === EventSource.CLOSED) reopen();
                else if (state !== "refused" && !(missingCount > 0 && missingCount >= names.length)) tell("connecting");
            });
        }

        var handle = {
            pause: stop,
            resume: function () { if (!source && !timer) open(); },
            close: function () {
                stop();
                var at = streams.indexOf(handle);
                if (at >= 0) streams.splice(at, 1);
            }
        };
        streams.push(handle);
        open();
        return handle;
    }

    /* The view's state is its worst stream's: refused, then connecting, then live. */
    var STATE_ORDER = ["live", "connecting", "refused"];

    cvp.watch = function (names, onChange, onMissing, onState) {
        names = (typeof names === "string" ? [names] : Array.prototype.slice.call(names)).map(String);
        if (names.indexOf(EVERY_VARIABLE) >= 0) names = [EVERY_VARIABLE];
        var own = [], states = [], shown = null;
        function report() {
            var worst = states.reduce(function (a, b) {
                return STATE_ORDER.indexOf(a) >= STATE_ORDER.indexOf(b) ? a : b;
            }, "live");
            if (states.indexOf(undefined) >= 0 && worst === "live") worst = "connecting";
            if (worst === shown) return;
            shown = worst;
            if (onState) onState(worst);
        }
        for (var i = 0; i < names.length; i += NAMES_PER_STREAM) {
            (function (at) {
                states[at] = undefined;
                own.push(stream(names.slice(i, i + NAMES_PER_STREAM), onChange, onMissing, function (state) {
                    states[at] = state;
                    report();
                }));
            })(own.length);
        }
        return {
            close: function () { own.forEach(function (s) { s.close(); }); }
        };
    };

    cvp.bind = function (root, onState) {
        root = root || document;
        var shown = {}, names = [];
        Array.prototype.forEach.call(root.querySelectorAll("[data-cvp]"), function (el) {
            var name = el.getAttribute("data-cvp");
            if (!shown[name]) {
                shown[name] = [];
                names.push(name);
            }
            shown[name].push(el);
        });
        Array.prototype.forEach.call(root.querySelectorAll("a[data-cvp-set]"), function (a) {
            a.addEventListener("click", function (e) {
                e.preventDefault();
                cvp.set(a.getAttribute("data-cvp-set"), a.getAttribute("data-cvp-value") || "")
                    .catch(function (err) { console.warn(err.message); });
            });
        });
        if (names.length === 0) return {close: function () {}};
        return cvp.watch(names, function (name, value) {
            (shown[name] || []).forEach(function (el) { el.textContent = value; });
        }, null, onState);
    };

    global.cvp = cvp;
})(this);
