/* SPDX-License-Identifier: MIT */
"use strict";

(function () {
  const RECONNECT_DELAYS_S = [1, 2, 4, 5];
  const MAX_FRAMES_SHOWN = 20;
  const MAX_HZ = 999999999;
  // Decimal places a number in each unit carries down to whole hertz.
  const UNIT_PLACES = { hz: 0, khz: 3, mhz: 6 };
  // The digit of the MDn; frame the driver sends for each mode code.
  const MODE_DIGITS = { 0: 1, 1: 2, 2: 2, 3: 4, 4: 2, 5: 5 };
  const OTHER_MODE_DIGIT = 2;
  const HOLDER_NAMES = { you: "this page", other: "another client", none: "nobody" };
  const SERVER_STOPPING = "error the server is stopping";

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
    holder: byId("holder"),
    line: byId("line"),
    frames: byId("frames"),
    framesEmpty: byId("frames-empty"),
    tuneForm: byId("tune-form"),
    frequencyInput: byId("frequency-input"),
    modeSelect: byId("mode-select"),
    tune: byId("tune"),
    transmit: byId("transmit"),
    receive: byId("receive"),
    tuneError: byId("tune-error"),
    keyError: byId("key-error"),
  };
  const controls = [view.frequencyInput, view.modeSelect, view.tune, view.transmit, view.receive];

  // Each request's reply comes back in the order sent, so the head of this
  // queue says which control the next non-event message answers.
  let pending = [];
  let socket = null;
  let reconnectAttempt = 0;
  let reconnectTimer = 0;
  // The mode choice follows the radio until the person picks one, so that
  // tuning a new frequency keeps the mode the radio is in.
  let modeChosenByPerson = false;

  const requestKinds = {
    watch: { label: "Watch", errorView: view.notice },
    tune: { label: "Tune", errorView: view.tuneError },
    tx: { label: "Transmit", errorView: view.keyError },
    rx: { label: "Receive", errorView: view.keyError },
  };

  // ---- Frequency input ----

  function frequencyError(text, reason) {
    return { error: `Frequency "${text}" ${reason}` };
  }

  function splitUnit(text) {
    const match = /^(.*?)\s*(mhz|khz|hz)$/i.exec(text);
    return match ? { number: match[1], unit: match[2].toLowerCase() } : { number: text, unit: null };
  }

  // "14.250.000" or "14,250,000": whole hertz written in groups of three,
  // as the frequency is shown.
  function groupedHertz(number) {
    const match = /^\d{1,3}([.,\s])\d{3}(\1\d{3})+$/.exec(number);
    return match ? number.replace(/[.,\s]/g, "") : null;
  }

  function hertzFromDigits(whole, fraction, places) {
    if (fraction.length > places && /[1-9]/.test(fraction.slice(places))) return null;
    const digits = (whole + fraction.slice(0, places).padEnd(places, "0")).replace(/^0+(?=\d)/, "");
    return digits.length > 9 ? Infinity : Number(digits);
  }

  // Without a unit, a decimal point means MHz and a whole number means Hz.
  function decimalHertz(text, number, unit) {
    const decimal = number.replace(",", ".");
    if (!/^(\d+\.?\d*|\.\d+)$/.test(decimal)) {
      return frequencyError(text, "is not a frequency: write MHz with a decimal point (14.25), whole Hz (14250000), or add a unit (7074 kHz)");
    }
    const [whole, fraction = ""] = decimal.split(".");
    const places = unit !== null ? UNIT_PLACES[unit] : decimal.includes(".") ? 6 : 0;
    const hz = hertzFromDigits(whole || "0", fraction, places);
    return hz === null ? frequencyError(text, "is finer than 1 Hz, the radio's step") : { hz };
  }

  function parseFrequency(raw) {
    const text = raw.trim();
    if (text === "") return { error: "Frequency: enter one, such as 14.074 (MHz) or 14074000 (Hz)" };
    const { number, unit } = splitUnit(text);
    const grouped = groupedHertz(number);
    if (grouped !== null && unit !== null && unit !== "hz") {
      return frequencyError(text, "mixes digit groups with a unit; write 14.25 MHz or 14.250.000");
    }
    const parsed = grouped !== null ? { hz: Number(grouped) } : decimalHertz(text, number, unit);
    if (parsed.hz > MAX_HZ) return frequencyError(text, "is above 999.999999 MHz, the highest the radio can be told");
    return parsed;
  }

  // ---- What the radio is doing ----

  function groupDigits(digits) {
    return digits.replace(/\B(?=(\d{3})+$)/g, ".");
  }

  function unitOfGroupedHertz(hz) {
    if (hz >= 1e6) return "MHz";
    return hz >= 1e3 ? "kHz" : "Hz";
  }

  function showFrequency(value) {
    if (/^\d+$/.test(value)) {
      const hz = Number(value);
      setText(view.frequency, groupDigits(String(hz)));
      view.frequency.dataset.hz = String(hz);
      setText(view.frequencyUnit, unitOfGroupedHertz(hz));
      return;
    }
    setText(view.frequency, value === "none" || value === undefined ? "\u2014" : value);
    view.frequency.dataset.hz = "";
    setText(view.frequencyUnit, "");
  }

  function modeDigit(code) {
    return MODE_DIGITS[code] ?? OTHER_MODE_DIGIT;
  }

  function showMode(value) {
    if (/^-?\d+$/.test(value)) {
      const code = Number(value);
      setText(view.mode, `mode ${code} \u00b7 MD${modeDigit(code)}`);
      if (!modeChosenByPerson && code in MODE_DIGITS) view.modeSelect.value = String(code);
      return;
    }
    setText(view.mode, `mode ${value === "none" || value === undefined ? "\u2014" : value}`);
  }

  // "unknown": the line failed or went away since the radio last took a
  // receive, and the server keeps sending one until it drains.
  function showTransmitting(value) {
    const transmitting = value === "yes";
    const unknown = value === "unknown";
    setText(
      view.transmitState,
      transmitting ? "TRANSMIT" : unknown ? "UNKNOWN · the server is putting it back to receive" : "RECEIVE",
    );
    view.transmitState.classList.toggle("transmitting", transmitting);
    view.transmitState.classList.toggle("unknown", unknown);
  }

  function showHolder(value) {
    setText(view.holder, HOLDER_NAMES[value] ?? value ?? "nobody");
    document.body.classList.toggle("holding", value === "you");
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
    showTransmitting(fields.transmitting);
    showHolder(fields.holder);
  }

  function pad(number, width) {
    return String(number).padStart(width, "0");
  }

  function clockTime(date) {
    return `${pad(date.getHours(), 2)}:${pad(date.getMinutes(), 2)}:${pad(date.getSeconds(), 2)}.${pad(date.getMilliseconds(), 3)}`;
  }

  function addFrame(frame) {
    const item = document.createElement("li");
    const time = document.createElement("time");
    const now = new Date();
    time.dateTime = now.toISOString();
    time.textContent = clockTime(now);
    const code = document.createElement("code");
    code.textContent = frame;
    item.append(time, " ", code);
    view.frames.prepend(item);
    while (view.frames.children.length > MAX_FRAMES_SHOWN) view.frames.lastElementChild.remove();
    view.framesEmpty.hidden = true;
  }

  function handleEvent(text) {
    const space = text.indexOf(" ");
    const kind = space < 0 ? text : text.slice(0, space);
    const rest = space < 0 ? "" : text.slice(space + 1);
    if (kind === "line") setText(view.line, rest);
    else if (kind === "state") showState(rest);
    else if (kind === "frame") addFrame(rest);
  }

  // ---- Replies ----

  function showError(errorView, message) {
    errorView.textContent = message;
    if (errorView === view.tuneError) view.frequencyInput.setAttribute("aria-invalid", "true");
  }

  function clearError(errorView) {
    errorView.textContent = "";
    if (errorView === view.tuneError) view.frequencyInput.removeAttribute("aria-invalid");
  }

  function deliverReply(kind, reply) {
    const request = requestKinds[kind];
    if (reply === "ok" || reply.startsWith("ok ")) {
      clearError(request.errorView);
      if (kind === "tune") modeChosenByPerson = false;
      return;
    }
    const message = reply.startsWith("error ") ? reply.slice("error ".length) : `unexpected reply "${reply}"`;
    showError(request.errorView, `${request.label} failed: ${message}`);
  }

  function handleReply(reply) {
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
      return;
    }
    socket.send(line);
    pending.push(kind);
  }

  function tune() {
    const parsed = parseFrequency(view.frequencyInput.value);
    if (parsed.error) {
      showError(view.tuneError, parsed.error);
      return;
    }
    send("tune", `tune ${parsed.hz} ${view.modeSelect.value}`);
  }

  // Said for each request the connection took with it unanswered.
  const unansweredNotes = {
    tune: "Tune: the connection closed before its reply; the radio may or may not have been tuned.",
    tx: "Transmit: the connection closed before its reply; the server puts the transmitter back to receive when its holder's connection ends.",
    rx: "Receive: the connection closed before its reply; the server puts the transmitter back to receive when its holder's connection ends.",
  };

  function reportUnanswered() {
    for (const kind of pending) {
      if (unansweredNotes[kind]) showError(requestKinds[kind].errorView, unansweredNotes[kind]);
    }
    pending = [];
  }

  // ---- Connection ----

  function showConnection(text, isConnected) {
    setText(view.connection, text);
    document.body.classList.toggle("connected", isConnected);
    view.state.classList.toggle("stale", !isConnected);
    for (const control of controls) control.disabled = !isConnected;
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

  function connect() {
    clearTimeout(reconnectTimer);
    showConnection("connecting\u2026", false);
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    let opened;
    try {
      opened = new WebSocket(`${scheme}${location.host}/ws`);
    } catch (failure) {
      view.notice.textContent = `Cannot open the connection: ${failure.message}`;
      scheduleReconnect();
      return;
    }
    socket = opened;
    opened.addEventListener("open", () => {
      reconnectAttempt = 0;
      pending = [];
      view.notice.textContent = "";
      showConnection("connected", true);
      send("watch", "watch");
    });
    opened.addEventListener("message", (event) => handleMessage(String(event.data)));
    opened.addEventListener("close", () => {
      if (socket !== opened) return;
      socket = null;
      reportUnanswered();
      scheduleReconnect();
    });
  }

  // ---- Wiring ----

  view.tuneForm.addEventListener("submit", (event) => {
    event.preventDefault();
    tune();
  });
  view.modeSelect.addEventListener("change", () => {
    modeChosenByPerson = true;
  });
  view.transmit.addEventListener("click", () => send("tx", "tx"));
  view.receive.addEventListener("click", () => send("rx", "rx"));
  // Esc must stop transmitting wherever the focus is, as a panic key.
  document.addEventListener("keydown", (event) => {
    if ((event.key === "Escape" || event.key === "Esc") && !event.repeat) send("rx", "rx");
  });

  connect();
})();
