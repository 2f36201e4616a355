#include "shell/gtk/bridge.h"

#include "shell/capability.h"

#include <nlohmann/json.hpp>

namespace pellwick::gtk {

namespace {

constexpr std::string_view CALL_EVENT = "pellwick-bridge:call";
constexpr std::string_view REPLY_EVENT = "pellwick-bridge:reply";

// Replaces each occurrence of `name`, which must not be empty: an empty name is found at every
// position and the loop would not end.
std::string substitute(std::string text, std::string_view name, std::string_view value) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, name.size(), value);
        // The search resumes after the inserted text, so a value that contains the name is not
        // expanded again. A token at 0 replaced by 22 characters continues at 22.
        at += value.size();
    }
    return text;
}

// Dumping a JSON string adds the quotes and escapes, so the result can stand in a script as a
// literal; that is why the tokens in the templates have no quotes around them. The library throws
// on text that is not valid UTF-8.
std::string js_string(std::string_view value) {
    return nlohmann::json(std::string(value)).dump();
}

// The page side keeps its own references to what it uses, so a page that later replaces
// JSON, CustomEvent or dispatchEvent only breaks its own calls. A call that gets no answer (the
// page navigated away, the native side never replied) is rejected after a time limit, by one timer
// for all the calls on their way: a page may make hundreds of thousands of calls in a day, and a
// timer of each call's own was garbage the web process's allocator kept.
constexpr std::string_view PAGE_INTERFACE = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__PELLWICK__")) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const TIMEOUT_MS = 30000;
  const now = performance.now.bind(performance);
  const later = setTimeout;
  let next = 1;
  let timer = 0;
  // Calls are kept in the order they were made, so the first is the one due first.
  function expire() {
    timer = 0;
    const time = now();
    for (const [id, call] of pending) {
      if (call.due > time) {
        timer = later(expire, call.due - time);
        return;
      }
      pending.delete(id);
      call.reject(new Error(call.command + ": no answer"));
    }
  }
  listen.call(doc, @REPLY@, (event) => {
    if (typeof event.detail !== "string") return;
    let reply;
    try { reply = parse(event.detail); } catch (e) { return; }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(new Error(String(reply.error)));
  });
  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      let detail;
      try {
        const argsText = args === undefined ? "null" : stringify(args);
        detail = stringify({ id, command: String(command), args: argsText === undefined ? "null" : argsText });
      } catch (e) {
        reject(new Error("arguments cannot be sent: " + e.message));
        return;
      }
      pending.set(id, { resolve, reject, command: String(command), due: now() + TIMEOUT_MS });
      if (!timer) timer = later(expire, TIMEOUT_MS);
      dispatch.call(doc, new Custom(@CALL@, { detail }));
    });
  }
  Object.defineProperty(window, "__PELLWICK__", {
    value: Object.freeze({ invoke }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// Runs in the bridge world: pages cannot see `call`, and `self.origin` and `location` here are
// the document's real ones (the effective origin: opaque for a sandboxed document). Only events
// dispatched on the top document itself are relayed.
constexpr std::string_view RELAY = R"JS(((call) => {
  const doc = document;
  function reply(answer) {
    doc.dispatchEvent(new CustomEvent(@REPLY@, { detail: JSON.stringify(answer) }));
  }
  // One function answers every page call, told the call's id: a page may make hundreds of
  // thousands of calls in a day, and each closure or promise a call leaves behind is garbage the
  // web process's allocator keeps.
  function answer(id, ok, text) {
    if (!ok) {
      reply({ id, ok: false, error: String(text) });
      return;
    }
    let value = null;
    try { value = JSON.parse(text); } catch (e) {}
    reply({ id, ok: true, value: value === undefined ? null : value });
  }
  const ignore = () => {};
  doc.addEventListener(@CALL@, (event) => {
    if (event.target !== doc || typeof event.detail !== "string") return;
    let id = null;
    try { id = JSON.parse(event.detail).id; } catch (e) { return; }
    if (typeof id !== "number") return;
    call(event.detail, self.origin, location.href, answer, id);
  }, true);
  // Drag regions: a primary-button press on a marked element (or inside one) moves the window;
  // the second press of a double click toggles maximisation instead. Presses are used rather than
  // dblclick because the window manager takes the pointer while a move runs.
  doc.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest("[data-drag-region]")) return;
    const command = event.detail >= 2 ? @TOGGLE@ : @DRAG@;
    call(JSON.stringify({ id: 0, command, args: "null" }), self.origin, location.href, ignore, 0);
  }, true);
}))JS";

} // namespace

// The result is a complete statement that runs itself. A token left unreplaced would be a syntax
// error and stop the whole script, so a new token in the template needs its line here.
std::string page_interface_script() {
    std::string s(PAGE_INTERFACE);
    s = substitute(std::move(s), "@CALL@", js_string(CALL_EVENT));
    return substitute(std::move(s), "@REPLY@", js_string(REPLY_EVENT));
}

// Unlike the page's script, the result is only a function expression and does nothing until it is
// called with the native function. The two window commands belong to the drag regions, which send
// them with id 0 through the same native call and dispatch no reply to the page.
std::string relay_script() {
    std::string s(RELAY);
    s = substitute(std::move(s), "@CALL@", js_string(CALL_EVENT));
    s = substitute(std::move(s), "@REPLY@", js_string(REPLY_EVENT));
    s = substitute(std::move(s), "@TOGGLE@", js_string(shell::TOGGLE_MAXIMIZE_COMMAND));
    return substitute(std::move(s), "@DRAG@", js_string(shell::START_DRAGGING_COMMAND));
}

shell::Result<BridgeCall> parse_bridge_payload(std::string_view payload) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next test refuses it together with valid JSON such as 3 or [].
    auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return shell::fail(shell::Error::invalid("malformed page call"));
    auto command = json.find("command");
    if (command == json.end() || !command->is_string())
        return shell::fail(shell::Error::invalid("malformed page call: no command"));
    BridgeCall call{command->get<std::string>(), "null"};
    // A missing "args" keeps the "null" set above, but one that is present must be a string: a
    // bare null or object is refused. For {"id":1,"command":"x","args":"{\"a\":1}"} the result
    // holds x and {"a":1}; the inner text is not parsed here, and the id is ignored because the
    // relay keeps it.
    if (auto args = json.find("args"); args != json.end()) {
        if (!args->is_string())
            return shell::fail(shell::Error::invalid("malformed page call: arguments"));
        call.args_json = args->get<std::string>();
    }
    return call;
}

} // namespace pellwick::gtk
