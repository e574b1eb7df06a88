/* SPDX-License-Identifier: MIT */
"use strict";

(function () {
  const RECONNECT_DELAYS_S = [1, 2, 4, 5];
  const MAX_FRAMES_SHOWN = 20;
  // The radio's range: the driver's frequency frame carries 0 to 999,999,999 Hz.
  const MAX_HZ = 999999999;
  // A click on Transmit this soon after the page appears, is focused or
  // Transmit becomes usable is not a deliberate one: another page may have
  // timed it.
  const DELIBERATE_CLICK_MS = 500;
  // Decimal places a number in each unit carries down to whole hertz.
  const UNIT_PLACES = { hz: 0, khz: 3, mhz: 6 };
  const UNIT_NAMES = { hz: "Hz", khz: "kHz", mhz: "MHz" };
  // The digit of the MDn; frame the driver sends for each mode code.
  const MODE_DIGITS = { 0: 1, 1: 2, 2: 2, 3: 4, 4: 2, 5: 5 };
  const OTHER_MODE_DIGIT = 2;
  const HOLDER_NAMES = { you: "this page", other: "another client", none: "nobody" };
  // What the band shows for each value of "transmitting"; a value not
  // listed is shown as it comes. bandReceives: the band is then itself the
  // Receive control, for whoever may unkey.
  const TRANSMIT_STATES = {
    yes: { text: "TRANSMIT", className: "transmitting", bandReceives: true },
    no: { text: "RECEIVE", className: "", bandReceives: false },
    // The line failed or went away since the radio last took a receive,
    // and the server keeps sending one until it drains.
    unknown: { text: "UNKNOWN \u00b7 the server is putting it back to receive", className: "unknown", bandReceives: false },
  };
  const SERVER_STOPPING = "error the server is stopping";
  const KEYED_BY_ANOTHER = "the transmitter is keyed by another client";
  // A refusal of Tune that is about the frequency itself marks the field.
  const FREQUENCY_REFUSALS = [/^frequency /, /outside the transmit ranges/];
  const FIRST_STEP_PLACE = 3;

  const byId = (id) => document.getElementById(id);
  // Writes only a change, so that live regions announce changes alone.
  const setText = (element, text) => {
    if (element.textContent !== text) element.textContent = text;
  };
  const view = {
    connection: byId("connection"),
    notice: byId("notice"),
    state: byId("radio-state"),
    frequency: byId("frequency"),
    frequencyUnit: byId("frequency-unit"),
    mode: byId("mode"),
    transmitState: byId("transmit-state"),
    bandReceive: byId("band-receive"),
    holder: byId("holder"),
    line: byId("line"),
    txRanges: byId("tx-ranges"),
    frames: byId("frames"),
    framesEmpty: byId("frames-empty"),
    tuneForm: byId("tune-form"),
    frequencyInput: byId("frequency-input"),
    frequencyPreview: byId("frequency-preview"),
    modeSelect: byId("mode-select"),
    tune: byId("tune"),
    transmit: byId("transmit"),
    transmitBlocked: byId("transmit-blocked"),
    receive: byId("receive"),
    tuneError: byId("tune-error"),
    keyError: byId("key-error"),
  };
  const controls = [view.frequencyInput, view.modeSelect, view.tune, view.receive, view.bandReceive];

  // Each request's reply comes back in the order sent, so the head of this
  // queue says which control the next non-event message answers.
  let pending = [];
  let socket = null;
  let reconnectAttempt = 0;
  let reconnectTimer = 0;
  let everConnected = false;
  // Why the last connection ended, for the line in the frames list.
  let lastEnding = "";
  // The mode choice follows the radio until the person picks one, so that
  // tuning a new frequency keeps the mode the radio is in.
  let modeChosenByPerson = false;
  // The radio as the last state event told it.
  const radio = { hz: null, mode: null, transmitting: "no", holder: "none", ranges: [] };
  // The frequency a step asked for, until the radio's state shows what came
  // of it: steps in a row add up, even one pressed between a step's reply
  // and the state that follows it.
  let steppedHz = null;
  let stepPlace = FIRST_STEP_PLACE;
  let appearedAt = performance.now();

  const requestKinds = {
    watch: { label: "Watch", errorView: view.notice },
    tune: { label: "Tune", errorView: view.tuneError },
    step: { label: "Tune", errorView: view.tuneError },
    tx: { label: "Transmit", errorView: view.keyError },
    rx: { label: "Receive", errorView: view.keyError },
  };

  // ---- Frequencies as people write them ----

  function splitUnit(text) {
    const match = /^(.*?)\s*(mhz|khz|hz)$/i.exec(text);
    return match ? { number: match[1].trim(), unit: match[2].toLowerCase() } : { number: text, unit: null };
  }

  // "14,074", "14 074 000", "14'074": a thousands separator, one kind in a
  // number, between groups of three.
  function withoutThousands(number) {
    const match = /^\d{1,3}([,\s\u00a0\u2009\u202f'])\d{3}(\1\d{3})*(\.\d*)?$/.exec(number);
    return match ? number.split(match[1]).join("") : null;
  }

  function hertzFromDigits(whole, fraction, places) {
    if (fraction.length > places && /[1-9]/.test(fraction.slice(places))) return null;
    const digits = (whole + fraction.slice(0, places).padEnd(places, "0")).replace(/^0+(?=\d)/, "");
    return digits.length > 9 ? Infinity : Number(digits);
  }

  // { hz, unit } or { error }. A decimal point means MHz and a whole number
  // kHz, unless a unit says otherwise; "14.074.000", as the panel shows a
  // frequency, is whole hertz.
  function parseFrequency(raw) {
    const text = raw.trim();
    const refuse = (reason) => ({ error: `Frequency "${text}" ${reason}` });
    if (text === "") return { error: "Frequency: enter one, such as 14.074 (MHz) or 14074 (kHz)" };
    const { number, unit: given } = splitUnit(text);
    let digits = number;
    let unit = given;
    if (/^\d{1,3}(\.\d{3}){2,}$/.test(number)) {
      if (given !== null && given !== "hz") return refuse("is written as hertz in groups (14.074.000); drop the unit, or write 14.074 MHz");
      digits = number.replace(/\./g, "");
      unit = "hz";
    } else {
      digits = withoutThousands(number) ?? number.replace(/^(\d*),(\d+)$/, "$1.$2");
    }
    const match = /^(\d*)(?:\.(\d*))?$/.exec(digits);
    if (!match || !/\d/.test(digits)) {
      return refuse("cannot be read: write MHz with a decimal point (14.074), kHz as a whole number (14074), or add a unit (7074000 Hz)");
    }
    if (unit === null) unit = digits.includes(".") ? "mhz" : "khz";
    const hz = hertzFromDigits(match[1] || "0", match[2] ?? "", UNIT_PLACES[unit]);
    if (hz === null) return refuse(`is finer than 1 Hz, the radio's step (read as ${UNIT_NAMES[unit]})`);
    if (hz > MAX_HZ) return refuse(`read as ${UNIT_NAMES[unit]} is above ${megahertzText(MAX_HZ)}, the highest the radio can be told`);
    return { hz, unit };
  }

  // "14.074 000 MHz", and below 1 MHz its kHz too: "0.014 000 MHz (14 kHz)".
  function megahertzText(hz) {
    const fraction = String(hz % 1e6).padStart(6, "0");
    const text = `${Math.floor(hz / 1e6)}.${fraction.slice(0, 3)} ${fraction.slice(3)} MHz`;
    return hz < 1e6 && hz > 0 ? `${text} (${hz / 1000} kHz)` : text;
  }

  function showPreview() {
    const raw = view.frequencyInput.value;
    if (raw.trim() === "") {
      setText(view.frequencyPreview, "");
      view.frequencyPreview.classList.remove("unreadable");
      return;
    }
    const parsed = parseFrequency(raw);
    view.frequencyPreview.classList.toggle("unreadable", Boolean(parsed.error));
    setText(view.frequencyPreview, parsed.error ?? `Tune sends ${megahertzText(parsed.hz)}`);
  }

  // ---- What the radio is doing ----

  function groupDigits(digits) {
    return digits.replace(/\B(?=(\d{3})+$)/g, ".");
  }

  function unitOfGroupedHertz(hz) {
    if (hz >= 1e6) return "MHz";
    return hz >= 1e3 ? "kHz" : "Hz";
  }

  function placeName(place) {
    const names = ["1 Hz", "10 Hz", "100 Hz", "1 kHz", "10 kHz", "100 kHz", "1 MHz", "10 MHz", "100 MHz"];
    return names[place] ?? `10^${place} Hz`;
  }

  // Each digit of the shown frequency is a place to step: a span that
  // takes the focus, the chosen one in the tab order.
  function showDigits(hz) {
    const grouped = groupDigits(String(hz));
    if (view.frequency.textContent === grouped && view.frequency.dataset.hz === String(hz)) return;
    const hadFocus = view.frequency.contains(document.activeElement);
    const digitCount = String(hz).length;
    stepPlace = Math.min(stepPlace, Math.max(digitCount - 1, 0));
    view.frequency.replaceChildren();
    let place = digitCount;
    for (const character of grouped) {
      if (!/\d/.test(character)) {
        view.frequency.append(character);
        continue;
      }
      place -= 1;
      const digit = document.createElement("span");
      digit.className = "digit";
      digit.textContent = character;
      digit.dataset.place = String(place);
      digit.tabIndex = place === stepPlace ? 0 : -1;
      digit.setAttribute("aria-label", `${character}, the ${placeName(place)} digit`);
      view.frequency.append(digit);
    }
    view.frequency.dataset.hz = String(hz);
    if (hadFocus) focusPlace(stepPlace);
  }

  function digitAt(place) {
    return view.frequency.querySelector(`.digit[data-place="${place}"]`);
  }

  function focusPlace(place) {
    const digit = digitAt(place);
    if (!digit) return;
    for (const other of view.frequency.querySelectorAll(".digit")) other.tabIndex = -1;
    digit.tabIndex = 0;
    stepPlace = place;
    digit.focus();
  }

  function showFrequency(value) {
    if (!pending.includes("step")) steppedHz = null;
    if (/^\d+$/.test(value)) {
      const hz = Number(value);
      radio.hz = hz;
      showDigits(hz);
      setText(view.frequencyUnit, unitOfGroupedHertz(hz));
      return;
    }
    radio.hz = null;
    view.frequency.replaceChildren(value === "none" || value === undefined ? "\u2014" : value);
    view.frequency.dataset.hz = "";
    setText(view.frequencyUnit, "");
  }

  function modeDigit(code) {
    return MODE_DIGITS[code] ?? OTHER_MODE_DIGIT;
  }

  function showMode(value) {
    if (/^-?\d+$/.test(value)) {
      const code = Number(value);
      radio.mode = code;
      setText(view.mode, `mode ${code} \u00b7 MD${modeDigit(code)}`);
      if (!modeChosenByPerson && code in MODE_DIGITS) view.modeSelect.value = String(code);
      return;
    }
    radio.mode = null;
    setText(view.mode, `mode ${value === "none" || value === undefined ? "\u2014" : value}`);
  }

  function transmitStateOf(value) {
    return TRANSMIT_STATES[value] ?? { text: String(value).toUpperCase(), className: "unknown", bandReceives: false };
  }

  // The band says what the transmitter does; while it may be keyed and this
  // page may unkey it, the band is the Receive control, in reach at the top.
  function showTransmitting(value) {
    radio.transmitting = value ?? "no";
    const state = transmitStateOf(radio.transmitting);
    setText(view.transmitState, state.text);
    for (const name of Object.values(TRANSMIT_STATES).map((known) => known.className)) {
      if (name) view.transmitState.classList.toggle(name, name === state.className);
    }
    const bandReceives = state.bandReceives && radio.holder !== "other";
    view.bandReceive.hidden = !bandReceives;
    setText(view.bandReceive, `${state.text}: press to receive`);
    view.bandReceive.className = `indicator band-receive ${state.className}`;
    view.transmitState.classList.toggle("behind-button", bandReceives);
  }

  function showHolder(value) {
    radio.holder = value ?? "none";
    setText(view.holder, HOLDER_NAMES[radio.holder] ?? radio.holder);
    document.body.classList.toggle("holding", radio.holder === "you");
  }

  function parseRanges(words) {
    if (!words) return [];
    return words.split(",").map((range) => range.split("-").map(Number)).filter((ends) => ends.length === 2 && ends.every(Number.isFinite));
  }

  function rangesText(ranges) {
    return ranges.map(([low, high]) => `${megahertzNumber(low)}\u2013${megahertzNumber(high)} MHz`).join(", ");
  }

  function megahertzNumber(hz) {
    const fraction = String(hz % 1e6).padStart(6, "0");
    return `${Math.floor(hz / 1e6)}.${fraction.endsWith("000") ? fraction.slice(0, 3) : fraction}`;
  }

  function insideRanges(hz) {
    return radio.ranges.some(([low, high]) => low <= hz && hz <= high);
  }

  // Why Transmit may not be pressed here, or "" when it may.
  function transmitBlockedReason() {
    if (radio.ranges.length === 0) return "";
    const allowed = `the transmit ranges this station allows: ${rangesText(radio.ranges)}`;
    if (radio.hz === null) return `Transmit is off until the radio is tuned inside ${allowed}.`;
    if (!insideRanges(radio.hz)) return `Transmit is off: ${megahertzNumber(radio.hz)} MHz is outside ${allowed}.`;
    return "";
  }

  function showTransmitControl() {
    const reason = transmitBlockedReason();
    const wasDisabled = view.transmit.disabled;
    view.transmit.disabled = !connected() || reason !== "";
    if (wasDisabled && !view.transmit.disabled) appearedAt = performance.now();
    setText(view.transmitBlocked, connected() ? reason : "");
  }

  function showRanges(words) {
    radio.ranges = parseRanges(words);
    setText(view.txRanges, radio.ranges.length ? rangesText(radio.ranges) : "any frequency");
  }

  function parseWords(text) {
    const fields = {};
    for (const word of text.split(" ")) {
      const equals = word.indexOf("=");
      if (equals > 0) fields[word.slice(0, equals)] = word.slice(equals + 1);
    }
    return fields;
  }

  function showState(text) {
    const fields = parseWords(text);
    showFrequency(fields.frequency);
    showMode(fields.mode);
    showHolder(fields.holder);
    showTransmitting(fields.transmitting);
    showRanges(fields["tx-allow"]);
    showTransmitControl();
    dropStaleErrors();
  }

  function pad(number, width) {
    return String(number).padStart(width, "0");
  }

  function clockTime(date) {
    return `${pad(date.getHours(), 2)}:${pad(date.getMinutes(), 2)}:${pad(date.getSeconds(), 2)}.${pad(date.getMilliseconds(), 3)}`;
  }

  function addListItem(item) {
    view.frames.prepend(item);
    while (view.frames.children.length > MAX_FRAMES_SHOWN) view.frames.lastElementChild.remove();
    view.framesEmpty.hidden = true;
  }

  function timeElement(now) {
    const time = document.createElement("time");
    time.dateTime = now.toISOString();
    time.textContent = clockTime(now);
    return time;
  }

  function addFrame(frame) {
    const item = document.createElement("li");
    const code = document.createElement("code");
    code.textContent = frame;
    item.append(timeElement(new Date()), " ", code);
    addListItem(item);
  }

  // A line between the frames of one connection and the next.
  function addSeparator(text) {
    const item = document.createElement("li");
    item.className = "separator";
    item.append(timeElement(new Date()), " ", text);
    addListItem(item);
  }

  function handleEvent(text) {
    const space = text.indexOf(" ");
    const kind = space < 0 ? text : text.slice(0, space);
    const rest = space < 0 ? "" : text.slice(space + 1);
    if (kind === "line") setText(view.line, rest);
    else if (kind === "state") showState(rest);
    else if (kind === "frame") addFrame(rest);
    else if (kind === "lost") showError(view.keyError, `The transmitter was taken from this page: ${rest}.`, "lost");
  }

  // ---- Refusals, each shown until what it refused no longer holds ----

  // For each error view, the cause of what it shows: "other" (another
  // client holds the key), "outside" (the frequency is outside the ranges),
  // "keyed" (a tune out of the ranges while this page transmits), "lost",
  // or "" for a refusal that stays until the next reply.
  const causes = new Map();
  const causeStillHolds = {
    other: () => radio.holder === "other",
    outside: () => transmitBlockedReason() !== "",
    keyed: () => radio.holder === "you",
    lost: () => radio.holder !== "you",
    "": () => true,
  };

  function showError(errorView, message, cause = "", marksFrequency = false) {
    errorView.textContent = message;
    causes.set(errorView, cause);
    if (errorView === view.tuneError) {
      if (marksFrequency) view.frequencyInput.setAttribute("aria-invalid", "true");
      else view.frequencyInput.removeAttribute("aria-invalid");
    }
  }

  function clearError(errorView) {
    errorView.textContent = "";
    causes.delete(errorView);
    if (errorView === view.tuneError) view.frequencyInput.removeAttribute("aria-invalid");
  }

  function dropStaleErrors() {
    for (const [errorView, cause] of causes) {
      if (!(causeStillHolds[cause] ?? causeStillHolds[""])()) clearError(errorView);
    }
  }

  function causeOf(message) {
    if (message.startsWith(KEYED_BY_ANOTHER)) return "other";
    if (/outside the transmit ranges.*the transmitter is keyed/.test(message)) return "keyed";
    if (/outside the transmit ranges/.test(message)) return "outside";
    return "";
  }

  function deliverReply(kind, reply) {
    const request = requestKinds[kind];
    const ok = reply === "ok" || reply.startsWith("ok ");
    if (kind === "step" && !ok && !pending.includes("step")) steppedHz = null;
    if (ok) {
      clearError(request.errorView);
      if (kind === "tune") modeChosenByPerson = false;
      return;
    }
    const message = reply.startsWith("error ") ? reply.slice("error ".length) : `unexpected reply "${reply}"`;
    const aboutFrequency = kind === "tune" && FREQUENCY_REFUSALS.some((pattern) => pattern.test(message));
    showError(request.errorView, `${request.label} failed: ${message}`, causeOf(message), aboutFrequency);
  }

  function handleReply(reply) {
    if (reply.startsWith(SERVER_STOPPING)) lastEnding = `the server stopped ${reply.slice(SERVER_STOPPING.length).trim()}`.trim();
    if (pending.length === 0) {
      view.notice.textContent = reply.startsWith("error ") ? reply.slice("error ".length) : reply;
      return;
    }
    // Once the server stops, this one line stands for every reply still owed.
    const answered = reply.startsWith(SERVER_STOPPING) ? pending.splice(0) : [pending.shift()];
    for (const kind of answered) deliverReply(kind, reply);
  }

  function handleMessage(text) {
    if (text.startsWith("event ")) handleEvent(text.slice("event ".length));
    else if (text !== "event") handleReply(text);
  }

  // ---- Requests ----

  function connected() {
    return socket !== null && socket.readyState === WebSocket.OPEN;
  }

  function send(kind, line) {
    if (!connected()) {
      showError(requestKinds[kind].errorView, `${requestKinds[kind].label} not sent: the page is not connected to the server.`);
      return false;
    }
    socket.send(line);
    pending.push(kind);
    return true;
  }

  function tuneMode() {
    return radio.mode !== null && !modeChosenByPerson ? radio.mode : view.modeSelect.value;
  }

  function tune() {
    const parsed = parseFrequency(view.frequencyInput.value);
    if (parsed.error) {
      showError(view.tuneError, parsed.error, "", true);
      return;
    }
    send("tune", `tune ${parsed.hz} ${view.modeSelect.value}`);
  }

  // One step of the digit at place, up (+1) or down (-1), from the radio's
  // frequency or the step still on its way.
  function step(place, direction) {
    const from = steppedHz ?? radio.hz;
    if (from === null) return;
    const to = Math.min(MAX_HZ, Math.max(0, from + direction * 10 ** place));
    if (to === from) return;
    if (send("step", `tune ${to} ${tuneMode()}`)) steppedHz = to;
  }

  // Said for each request the connection took with it unanswered.
  const unansweredNotes = {
    tune: "Tune: the connection closed before its reply; the radio may or may not have been tuned.",
    step: "Tune: the connection closed before its reply; the radio may or may not have been tuned.",
    tx: "Transmit: the connection closed before its reply; the server puts the transmitter back to receive when its holder's connection ends.",
    rx: "Receive: the connection closed before its reply; the server puts the transmitter back to receive when its holder's connection ends.",
  };

  function reportUnanswered() {
    for (const kind of pending) {
      if (unansweredNotes[kind]) showError(requestKinds[kind].errorView, unansweredNotes[kind]);
    }
    pending = [];
    steppedHz = null;
  }

  // ---- Connection ----

  function showConnection(text, isConnected) {
    setText(view.connection, text);
    document.body.classList.toggle("connected", isConnected);
    view.state.classList.toggle("stale", !isConnected);
    for (const control of controls) control.disabled = !isConnected;
    showTransmitControl();
  }

  function countDown(seconds) {
    if (seconds <= 0) {
      connect();
      return;
    }
    showConnection(`reconnecting in ${seconds} s`, false);
    reconnectTimer = setTimeout(countDown, 1000, seconds - 1);
  }

  function scheduleReconnect() {
    const delay = RECONNECT_DELAYS_S[Math.min(reconnectAttempt, RECONNECT_DELAYS_S.length - 1)];
    reconnectAttempt += 1;
    countDown(delay);
  }

  function opened() {
    reconnectAttempt = 0;
    pending = [];
    view.notice.textContent = "";
    // What was refused over the last connection is no longer known to hold.
    for (const errorView of [...causes.keys()]) clearError(errorView);
    if (everConnected) {
      addSeparator(lastEnding ? `Connected again; ${lastEnding}: the frames below came before.` : "Connected again: the frames below came before the connection was lost.");
    }
    everConnected = true;
    lastEnding = "";
    showConnection("connected", true);
    send("watch", "watch");
  }

  function connect() {
    clearTimeout(reconnectTimer);
    showConnection("connecting\u2026", false);
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    let attempt;
    try {
      attempt = new WebSocket(`${scheme}${location.host}/ws`);
    } catch (failure) {
      view.notice.textContent = `Cannot open the connection: ${failure.message}`;
      scheduleReconnect();
      return;
    }
    socket = attempt;
    attempt.addEventListener("open", opened);
    attempt.addEventListener("message", (event) => handleMessage(String(event.data)));
    attempt.addEventListener("close", () => {
      if (socket !== attempt) return;
      socket = null;
      reportUnanswered();
      scheduleReconnect();
    });
  }

  // ---- Wiring ----

  function appeared() {
    appearedAt = performance.now();
  }

  view.tuneForm.addEventListener("submit", (event) => {
    event.preventDefault();
    tune();
  });
  view.frequencyInput.addEventListener("input", showPreview);
  view.modeSelect.addEventListener("change", () => {
    modeChosenByPerson = true;
  });
  view.transmit.addEventListener("click", (event) => {
    // Enter and Space on the focused button click with a detail of 0.
    if (event.detail !== 0 && performance.now() - appearedAt < DELIBERATE_CLICK_MS) {
      showError(view.keyError, "Transmit ignored a click that came right as this page appeared; click again to transmit.");
      return;
    }
    send("tx", "tx");
  });
  view.receive.addEventListener("click", () => send("rx", "rx"));
  view.bandReceive.addEventListener("click", () => send("rx", "rx"));
  // Esc must stop transmitting wherever the focus is, as a panic key.
  document.addEventListener("keydown", (event) => {
    if ((event.key === "Escape" || event.key === "Esc") && !event.repeat) send("rx", "rx");
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") appeared();
  });
  window.addEventListener("focus", appeared);
  window.addEventListener("pageshow", appeared);

  // Step tuning on the shown frequency's digits.
  const STEP_KEYS = { ArrowUp: 1, ArrowDown: -1 };
  const MOVE_KEYS = { ArrowLeft: 1, ArrowRight: -1 };
  function placeOf(target) {
    const digit = target instanceof Element ? target.closest(".digit") : null;
    return digit ? Number(digit.dataset.place) : null;
  }
  view.frequency.addEventListener("keydown", (event) => {
    const place = placeOf(event.target);
    if (place === null) return;
    if (event.key in STEP_KEYS) {
      event.preventDefault();
      step(place, STEP_KEYS[event.key]);
    } else if (event.key in MOVE_KEYS) {
      event.preventDefault();
      focusPlace(place + MOVE_KEYS[event.key]);
    }
  });
  view.frequency.addEventListener("click", (event) => {
    const place = placeOf(event.target);
    if (place !== null) focusPlace(place);
  });
  view.frequency.addEventListener("wheel", (event) => {
    const place = placeOf(event.target);
    if (place === null || event.deltaY === 0 || !connected()) return;
    event.preventDefault();
    step(place, event.deltaY < 0 ? 1 : -1);
  }, { passive: false });

  connect();
})();
