// The web-view window on Win32 with Microsoft WebView2. The WebView2 loader
// (WebView2Loader.dll, shipped beside the program) is loaded at run time, so
// that a missing loader or runtime is an error the caller reports, not a
// program that cannot start.
#include "platform/windows/win_util.h"

#include <commdlg.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shlwapi.h>

#include "WebView2.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/guarded.h"
#include "platform/paths.h"
#include "platform/webview.h"

namespace orvane::platform::webview {
namespace {

namespace fs = std::filesystem;
using win::utf8;
using win::wide;

// Window messages of our own, posted from any thread.
constexpr UINT kResizeMessage = WM_APP + 1;  // wParam, lParam: inner width, height (logical pixels)
constexpr UINT kWakeMessage = WM_APP + 2;    // the close flag may be set
constexpr UINT kAnswerMessage = WM_APP + 3;  // lParam: an Answer* to hand to the page
constexpr UINT kRebuildMessage = WM_APP + 4; // the browser process ended: build the web view anew
constexpr UINT_PTR kTickTimer = 1;
constexpr const wchar_t* kWindowClass = L"OrvaneWebViewWindow";

// Title bar attributes of the Desktop Window Manager (Windows 10 20H1 and 11);
// older systems ignore them.
constexpr DWORD kUseDarkMode = 20;    // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kBorderColour = 34;   // DWMWA_BORDER_COLOR
constexpr DWORD kCaptionColour = 35;  // DWMWA_CAPTION_COLOR
constexpr DWORD kTextColour = 36;     // DWMWA_TEXT_COLOR

// The WebView2 loader's two entry points we use.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using RuntimeVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Process-wide state shared with other threads, each item under its own lock.
WindowRequests g_requests;   // the shape to hold and a close request
Guarded<HWND> g_sender;      // the running window, null when none

struct Answer {
  uint64_t id;
  BridgeReply reply;
};

// Everything below lives on the window's thread only.
struct Window {
  const Options* options = nullptr;
  HWND hwnd = nullptr;
  CreateEnvironmentFn create_environment = nullptr;
  int recoveries = 0;  // engine process failures mended so far
  std::string origin;  // of the address shown (the served one for a private scheme)
  ICoreWebView2Environment* environment = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  bool done = false;
  std::optional<OpenError> error;
  std::string detail;
  HICON icon = nullptr;
  HBRUSH background = nullptr;  // the page's background while no page is drawn
};
Window* g_window = nullptr;

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

std::string hresult_text(HRESULT hr) {
  std::string text = win::error_text(static_cast<DWORD>(hr));
  char code[32];
  std::snprintf(code, sizeof code, " (0x%08lX)", static_cast<unsigned long>(hr));
  return text + code;
}

// COM objects are deleted only by their own Release, never through a pointer
// to the interface, so the interfaces need no virtual destructor.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A COM object calling a function: the completion and event handlers WebView2
// takes. Counted references; it deletes itself with the last one.
template <typename Interface, const IID* Iid, typename... Args>
class Callback final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// Hands a fresh handler to a registration call and drops our own reference.
template <typename Handler, typename Register>
HRESULT with_handler(Handler* handler, Register&& register_call) {
  const HRESULT hr = register_call(handler);
  handler->Release();
  return hr;
}

using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>;
using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler,
                                    &IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                    &IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler,
                                   &IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 &IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = Callback<ICoreWebView2ProcessFailedEventHandler, &IID_ICoreWebView2ProcessFailedEventHandler,
                               ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             &IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;

// A text WebView2 allocated, as UTF-8, freed.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = utf8(text);
  CoTaskMemFree(text);
  return out;
}

// ---- The WebView2 loader ----

struct Loader {
  CreateEnvironmentFn create = nullptr;
  RuntimeVersionFn version = nullptr;
};

// The loader beside the program, and a runtime it finds; else the reason.
Result<Loader> load_webview2() {
  const auto dir = executable_dir();
  const fs::path dll = dir ? *dir / L"WebView2Loader.dll" : fs::path(L"WebView2Loader.dll");
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return fail("WebView2Loader.dll could not be loaded from " + utf8(dll.native()) + ": " +
                                     win::last_error_text());
  Loader loader;
  loader.create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.version = reinterpret_cast<RuntimeVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader.create == nullptr || loader.version == nullptr) {
    return fail("WebView2Loader.dll lacks CreateCoreWebView2EnvironmentWithOptions");
  }
  LPWSTR version = nullptr;
  const HRESULT hr = loader.version(nullptr, &version);
  const std::string found = take_text(version);
  if (FAILED(hr) || found.empty()) {
    return fail("no Microsoft WebView2 Runtime is installed" + (FAILED(hr) ? ": " + hresult_text(hr) : std::string()));
  }
  return loader;
}

// ---- Sizes and monitors ----

double scale_of(HWND hwnd) {
  const UINT dpi = hwnd != nullptr ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi == 0 ? 1.0 : dpi / 96.0;
}

uint32_t to_physical(uint32_t logical, double scale) {
  return static_cast<uint32_t>(std::max(0, round_clamped(logical * scale)));
}

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// The outer size of a window whose inner area is `inner` physical pixels.
SIZE outer_size(HWND hwnd, Size inner) {
  RECT r{0, 0, static_cast<LONG>(inner.width), static_cast<LONG>(inner.height)};
  AdjustWindowRectExForDpi(&r, kStyle, FALSE, kExStyle, hwnd != nullptr ? GetDpiForWindow(hwnd) : GetDpiForSystem());
  return {r.right - r.left, r.bottom - r.top};
}

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    reinterpret_cast<std::vector<Monitor>*>(data)->push_back(
        {r.left, r.top, static_cast<uint32_t>(std::max<LONG>(r.right - r.left, 0)),
         static_cast<uint32_t>(std::max<LONG>(r.bottom - r.top, 0)), 1});
  }
  return TRUE;
}

// Every monitor's whole area in physical pixels (Windows places windows in
// physical pixels across monitors of different scales).
std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

// The usable area of the window's monitor, logical pixels.
Size work_area_of(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info)) return {};
  const double scale = scale_of(hwnd);
  const RECT& r = info.rcWork;
  return {static_cast<uint32_t>(std::max(0, round_clamped((r.right - r.left) / scale))),
          static_cast<uint32_t>(std::max(0, round_clamped((r.bottom - r.top) / scale)))};
}

void set_inner_size(HWND hwnd, Size logical) {
  const double scale = scale_of(hwnd);
  const SIZE outer = outer_size(hwnd, {to_physical(logical.width, scale), to_physical(logical.height, scale)});
  SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::optional<DragEdge> edge_of(WPARAM edge) {
  switch (edge) {
    case WMSZ_LEFT: return DragEdge::left;
    case WMSZ_RIGHT: return DragEdge::right;
    case WMSZ_TOP: return DragEdge::top;
    case WMSZ_BOTTOM: return DragEdge::bottom;
    case WMSZ_TOPLEFT: return DragEdge::top_left;
    case WMSZ_TOPRIGHT: return DragEdge::top_right;
    case WMSZ_BOTTOMLEFT: return DragEdge::bottom_left;
    case WMSZ_BOTTOMRIGHT: return DragEdge::bottom_right;
    default: return std::nullopt;
  }
}

// While the user drags an edge, the proposed rectangle keeps the aspect: top
// and bottom edges move the right edge, every other edge the bottom (or the
// top, for the two top corners).
void keep_aspect(HWND hwnd, WPARAM which, RECT* proposed) {
  const Size aspect = requested_aspect(g_requests);
  const auto edge = edge_of(which);
  if (aspect.width == 0 || aspect.height == 0 || !edge) return;
  RECT outer{}, inner{};
  GetWindowRect(hwnd, &outer);
  GetClientRect(hwnd, &inner);
  const LONG border_w = (outer.right - outer.left) - (inner.right - inner.left);
  const LONG border_h = (outer.bottom - outer.top) - (inner.bottom - inner.top);
  const Size wanted{static_cast<uint32_t>(std::max<LONG>(proposed->right - proposed->left - border_w, 0)),
                    static_cast<uint32_t>(std::max<LONG>(proposed->bottom - proposed->top - border_h, 0))};
  const Size kept = aspect_locked_size(*edge, wanted, aspect.width, aspect.height);
  if (*edge == DragEdge::top || *edge == DragEdge::bottom) {
    proposed->right = proposed->left + border_w + static_cast<LONG>(kept.width);
  } else if (*edge == DragEdge::top_left || *edge == DragEdge::top_right) {
    proposed->top = proposed->bottom - border_h - static_cast<LONG>(kept.height);
  } else {
    proposed->bottom = proposed->top + border_h + static_cast<LONG>(kept.height);
  }
}

// ---- Title bar and icon ----

COLORREF colour_of(const std::string& hex) {
  unsigned r = 0, g = 0, b = 0;
  if (hex.size() != 7 || hex[0] != '#' || std::sscanf(hex.c_str() + 1, "%2x%2x%2x", &r, &g, &b) != 3) return 0;
  return RGB(r, g, b);
}

void paint(HWND hwnd, const Caption& caption) {
  const BOOL dark = caption.dark ? TRUE : FALSE;
  DwmSetWindowAttribute(hwnd, kUseDarkMode, &dark, sizeof dark);
  const COLORREF background = colour_of(caption.background), text = colour_of(caption.text),
                 border = colour_of(caption.border);
  DwmSetWindowAttribute(hwnd, kCaptionColour, &background, sizeof background);
  DwmSetWindowAttribute(hwnd, kTextColour, &text, sizeof text);
  DwmSetWindowAttribute(hwnd, kBorderColour, &border, sizeof border);
}

// The system scales the PNG image to the icon size.
HICON icon_from_png(std::string_view png) {
  if (png.empty()) return nullptr;
  std::vector<BYTE> bytes(png.begin(), png.end());
  return CreateIconFromResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), TRUE, 0x00030000, 64, 64,
                                  LR_DEFAULTCOLOR);
}

// ---- The web view ----

// The page's side of the bridge: window.webkit.messageHandlers.NAME.postMessage
// numbers each call and settles its promise when the answer with that number
// comes back.
std::wstring bridge_script(const std::string& name) {
  const std::string quoted = nlohmann::json(name).dump();
  const std::string script =
      "(function () {\n"
      "  const pending = new Map();\n"
      "  let next = 1;\n"
      "  window.chrome.webview.addEventListener('message', function (event) {\n"
      "    const answer = event.data;\n"
      "    const call = answer && pending.get(answer.id);\n"
      "    if (!call) return;\n"
      "    pending.delete(answer.id);\n"
      "    if (answer.ok) call.resolve(answer.value); else call.reject(new Error(answer.error));\n"
      "  });\n"
      "  const handler = {\n"
      "    postMessage: function (call) {\n"
      "      return new Promise(function (resolve, reject) {\n"
      "        const id = next++;\n"
      "        pending.set(id, {resolve: resolve, reject: reject});\n"
      "        window.chrome.webview.postMessage({id: id, call: call});\n"
      "      });\n"
      "    }\n"
      "  };\n"
      "  window.webkit = window.webkit || {};\n"
      "  window.webkit.messageHandlers = window.webkit.messageHandlers || {};\n"
      "  window.webkit.messageHandlers[" + quoted + "] = handler;\n"
      "})();\n";
  return wide(script);
}

void send_answer(uint64_t id, const BridgeReply& reply) {
  if (g_window == nullptr || g_window->view == nullptr) return;
  g_window->view->PostWebMessageAsJson(wide(framed_reply(id, reply.ok, reply.text)).c_str());
}

// Commands may answer from their own thread; the answer always goes through
// the window's message queue, whose thread owns the web view.
void answer_from_any_thread(uint64_t id, BridgeReply reply) {
  auto answer = std::make_unique<Answer>(Answer{id, std::move(reply)});
  g_sender.with([&](HWND& hwnd) {
    if (hwnd != nullptr && PostMessageW(hwnd, kAnswerMessage, 0, reinterpret_cast<LPARAM>(answer.get()))) {
      answer.release();
    }
  });
}

HRESULT on_message(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
  const auto framed = parse_framed_call(take_text(json));
  if (!framed) return S_OK;
  const uint64_t id = framed->id;
  dispatch_bridge_call(
      framed->call, g_window != nullptr ? &g_window->options->bridge : nullptr,
      [id](const BridgeReply& reply) { send_answer(id, reply); },
      [id](BridgeReply reply) { answer_from_any_thread(id, std::move(reply)); });
  return S_OK;
}

HRESULT on_navigation(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  const std::string address = SUCCEEDED(args->get_Uri(&uri)) ? take_text(uri) : std::string();
  if (g_window == nullptr || !navigation_allowed(g_window->origin, address)) args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new web view: the page's window.open gets no window.
  args->put_Handled(TRUE);
  return S_OK;
}

// A page file from memory, or 404 for a path the program has no file for.
HRESULT on_resource(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (g_window == nullptr || g_window->environment == nullptr) return S_OK;
  ICoreWebView2WebResourceRequest* request = nullptr;
  if (FAILED(args->get_Request(&request)) || request == nullptr) return S_OK;
  LPWSTR uri = nullptr;
  const std::string address = SUCCEEDED(request->get_Uri(&uri)) ? take_text(uri) : std::string();
  request->Release();
  const auto path = page_path(g_window->origin, address);
  std::optional<PageFile> file;
  if (path && g_window->options->files) file = g_window->options->files(*path);
  IStream* stream = nullptr;
  std::wstring headers;
  int status = 404;
  const wchar_t* reason = L"Not Found";
  if (file) {
    // The bytes live in the program image for its whole run; the stream holds a copy.
    stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()), static_cast<UINT>(file->bytes.size()));
    headers = L"Content-Type: " + wide(file->mime_type) + L"\r\nCache-Control: no-store";
    status = 200;
    reason = L"OK";
  }
  ICoreWebView2WebResourceResponse* response = nullptr;
  if (SUCCEEDED(g_window->environment->CreateWebResourceResponse(stream, status, reason, headers.c_str(), &response))) {
    args->put_Response(response);
    response->Release();
  }
  if (stream != nullptr) stream->Release();
  return S_OK;
}

void fail_web_view(HRESULT hr, const char* step) {
  if (g_window == nullptr) return;
  g_window->error = OpenError::no_web_view;
  g_window->detail = std::string(step) + ": " + hresult_text(hr);
  g_window->done = true;
}

// Keys go where the user looks: into the page whenever the window holds the focus.
void focus_web_view() {
  if (g_window != nullptr && g_window->controller != nullptr) {
    g_window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

void drop_web_view() {
  if (g_window == nullptr) return;
  if (g_window->controller != nullptr) g_window->controller->Close();
  release(g_window->view);
  release(g_window->controller);
  release(g_window->environment);
}

HRESULT start_environment();

HRESULT on_process_failed(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
  if (g_window == nullptr || g_window->view == nullptr) return S_OK;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  // Helper processes (GPU, audio, a frame's own) come back by themselves.
  if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    return S_OK;
  }
  Window& w = *g_window;
  switch (recovery_for(browser, w.recoveries++)) {
    case Recovery::reload:
      w.view->Reload();
      break;
    case Recovery::rebuild:
      // Not from inside the web view's own event: from the window's queue.
      PostMessageW(w.hwnd, kRebuildMessage, 0, 0);
      break;
    case Recovery::give_up:
      w.error = OpenError::no_web_view;
      w.detail = "the web view's processes kept failing";
      w.done = true;
      break;
  }
  return S_OK;
}

COREWEBVIEW2_COLOR web_colour(const std::string& hex) {
  const COLORREF c = colour_of(hex);
  return {255, GetRValue(c), GetGValue(c), GetBValue(c)};
}

void fit_web_view(HWND hwnd) {
  if (g_window == nullptr || g_window->controller == nullptr) return;
  RECT bounds{};
  GetClientRect(hwnd, &bounds);
  g_window->controller->put_Bounds(bounds);
}

HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (g_window == nullptr) return S_OK;
  if (FAILED(result) || controller == nullptr) {
    fail_web_view(FAILED(result) ? result : E_FAIL, "the web view was not created");
    return S_OK;
  }
  Window& w = *g_window;
  w.controller = controller;
  controller->AddRef();
  if (FAILED(controller->get_CoreWebView2(&w.view)) || w.view == nullptr) {
    fail_web_view(E_FAIL, "the web view has no content");
    return S_OK;
  }
  const Options& options = *w.options;
  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(w.view->get_Settings(&settings)) && settings != nullptr) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(options.context_menu ? TRUE : FALSE);
    settings->put_AreDevToolsEnabled(options.developer_tools ? TRUE : FALSE);
    settings->put_IsWebMessageEnabled(options.bridge_name.empty() ? FALSE : TRUE);
    // The browser's own keys (reload, print, find, ...) would act on the
    // page instead of reaching it; the viewer sends them to the phone.
    ICoreWebView2Settings3* keys = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&keys))) &&
        keys != nullptr) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      keys->Release();
    }
    settings->Release();
  }
  if (!options.background.empty()) {
    ICoreWebView2Controller2* controller2 = nullptr;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&controller2))) &&
        controller2 != nullptr) {
      controller2->put_DefaultBackgroundColor(web_colour(options.background));
      controller2->Release();
    }
  }
  EventRegistrationToken token{};
  with_handler(new NavigationStarting(on_navigation), [&](auto* h) { return w.view->add_NavigationStarting(h, &token); });
  with_handler(new NewWindowRequested(on_new_window), [&](auto* h) { return w.view->add_NewWindowRequested(h, &token); });
  with_handler(new ProcessFailed(on_process_failed), [&](auto* h) { return w.view->add_ProcessFailed(h, &token); });
  if (!options.scheme.empty()) {
    w.view->AddWebResourceRequestedFilter(wide(w.origin + "/*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    with_handler(new ResourceRequested(on_resource), [&](auto* h) { return w.view->add_WebResourceRequested(h, &token); });
  }
  if (!options.bridge_name.empty()) {
    with_handler(new MessageReceived(on_message), [&](auto* h) { return w.view->add_WebMessageReceived(h, &token); });
    with_handler(new ScriptAdded([](HRESULT, LPCWSTR) { return S_OK; }), [&](auto* h) {
      return w.view->AddScriptToExecuteOnDocumentCreated(bridge_script(options.bridge_name).c_str(), h);
    });
  }
  fit_web_view(w.hwnd);
  if (GetActiveWindow() == w.hwnd) focus_web_view();
  const auto shown = served_address(options.url, options.scheme);
  const HRESULT hr = w.view->Navigate(wide(shown.value_or(options.url)).c_str());
  if (FAILED(hr)) fail_web_view(hr, "the page could not be opened");
  return S_OK;
}

HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (g_window == nullptr) return S_OK;
  if (FAILED(result) || environment == nullptr) {
    fail_web_view(FAILED(result) ? result : E_FAIL, "the WebView2 environment did not start");
    return S_OK;
  }
  g_window->environment = environment;
  environment->AddRef();
  const HRESULT hr = with_handler(new ControllerDone(on_controller), [&](auto* h) {
    return environment->CreateCoreWebView2Controller(g_window->hwnd, h);
  });
  if (FAILED(hr)) fail_web_view(hr, "the web view was not created");
  return S_OK;
}

HRESULT start_environment() {
  const Window& w = *g_window;
  return with_handler(new EnvironmentDone(on_environment), [&](auto* h) {
    return w.create_environment(nullptr, w.options->data_dir.empty() ? nullptr : w.options->data_dir.c_str(), nullptr,
                                h);
  });
}

// ---- The window ----

void check_close() {
  if (g_window == nullptr) return;
  if (close_due(g_requests, g_window->options->deadline, std::chrono::steady_clock::now())) g_window->done = true;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // The window stays until its placement is read.
      if (g_window != nullptr) g_window->done = true;
      return 0;
    case WM_DESTROY:
      if (g_window != nullptr && g_window->hwnd == hwnd) {
        g_window->hwnd = nullptr;
        g_window->done = true;
      }
      return 0;
    case WM_SIZE:
      fit_web_view(hwnd);
      return 0;
    case WM_MOVE:
      // The web view places its pop-ups (selects, tooltips) by the window's position.
      if (g_window != nullptr && g_window->controller != nullptr) g_window->controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      focus_web_view();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE) {
        focus_web_view();
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      if (g_window != nullptr && g_window->background != nullptr) {
        RECT r{};
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wparam), &r, g_window->background);
        return 1;
      }
      break;
    case WM_SIZING:
      if (g_window != nullptr && g_window->options->keep_aspect) {
        keep_aspect(hwnd, wparam, reinterpret_cast<RECT*>(lparam));
        return TRUE;
      }
      break;
    case WM_GETMINMAXINFO:
      if (g_window != nullptr) {
        const double scale = scale_of(hwnd);
        const Size least = g_window->options->min_size;
        const SIZE outer = outer_size(hwnd, {to_physical(least.width, scale), to_physical(least.height, scale)});
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize = {outer.cx, outer.cy};
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_TIMER:
    case kWakeMessage:
      check_close();
      return 0;
    case kResizeMessage:
      if (g_window != nullptr) {
        // The page asks in good faith, but never for more than the screen can show.
        const Size wanted{static_cast<uint32_t>(wparam), static_cast<uint32_t>(lparam)};
        set_inner_size(hwnd, clamp_to_area(wanted, work_area_of(hwnd), g_window->options->min_size));
      }
      return 0;
    case kRebuildMessage:
      if (g_window != nullptr) {
        drop_web_view();
        const HRESULT hr = start_environment();
        if (FAILED(hr)) fail_web_view(hr, "the WebView2 environment did not start again");
      }
      return 0;
    case kAnswerMessage: {
      std::unique_ptr<Answer> answer(reinterpret_cast<Answer*>(lparam));
      send_answer(answer->id, answer->reply);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool register_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  // The program's own icon (resource 1, in every Orvane program) for the
  // title bar and the taskbar, unless the window is given one.
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
  wc.hIconSm = static_cast<HICON>(LoadImageW(wc.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.lpszClassName = kWindowClass;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The placement as it stands: none while minimised.
std::optional<Placement> placement_of(HWND hwnd) {
  if (hwnd == nullptr || IsIconic(hwnd)) return std::nullopt;
  RECT outer{}, inner{};
  if (!GetWindowRect(hwnd, &outer) || !GetClientRect(hwnd, &inner)) return std::nullopt;
  if (inner.right <= 0 || inner.bottom <= 0) return std::nullopt;
  return Placement{outer.left, outer.top, static_cast<uint32_t>(inner.right), static_cast<uint32_t>(inner.bottom)};
}

void post_to_window(UINT message, WPARAM wparam, LPARAM lparam) {
  g_sender.with([&](HWND& hwnd) {
    if (hwnd != nullptr) PostMessageW(hwnd, message, wparam, lparam);
  });
}

// Ends the COM apartment this run started, on every way out.
struct ComApartment {
  bool started = false;
  ComApartment() : started(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (started) CoUninitialize();
  }
};

}  // namespace

PartNames part_names() {
  return {"Win32", "Microsoft WebView2 Runtime",
          "Microsoft's WebView2 download page, https://developer.microsoft.com/microsoft-edge/webview2/ "
          "- the Evergreen Standalone Installer for x64"};
}

void set_caption(const Caption& caption) {
  if (g_window != nullptr && g_window->hwnd != nullptr) paint(g_window->hwnd, caption);
}

Ending run(const Options& options) {
  const auto url_origin = allowed_origin(options.url);
  const auto shown = served_address(options.url, options.scheme);
  if (!url_origin || !shown) return {OpenError::bad_url, std::nullopt};
  // The runtime is looked for before any window shows, so that a machine
  // without it gets the message and no empty window.
  auto loader = load_webview2();
  if (!loader) return {OpenError::no_web_view, std::nullopt, loader.error()};

  ComApartment com;
  if (!register_class()) return {OpenError::no_window, std::nullopt, win::last_error_text()};

  Window state;
  state.options = &options;
  state.create_environment = loader->create;
  state.origin = *allowed_origin(*shown);

  // Size and place: as asked, or where it was last closed (physical pixels).
  int left = CW_USEDEFAULT, top = CW_USEDEFAULT;
  std::optional<Size> physical;
  if (options.saved) {
    if (auto restored = restore_placement(*options.saved, monitors(), 1, options.reuse_saved_size)) {
      left = restored->left;
      top = restored->top;
      physical = restored->size;
    }
  }
  HWND hwnd = CreateWindowExW(kExStyle, kWindowClass, wide(options.title).c_str(), kStyle, left, top, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) return {OpenError::no_window, std::nullopt, win::last_error_text()};
  state.hwnd = hwnd;
  g_window = &state;
  {
    const double scale = scale_of(hwnd);
    const Size inner = physical.value_or(Size{to_physical(options.size.width, scale),
                                              to_physical(options.size.height, scale)});
    const SIZE outer = outer_size(hwnd, inner);
    SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    GetClientRect(hwnd, &client);
    g_requests.aspect.with([&](Size& a) {
      a = client.right > 0 && client.bottom > 0
              ? Size{static_cast<uint32_t>(client.right), static_cast<uint32_t>(client.bottom)}
              : options.size;
    });
  }
  state.icon = icon_from_png(options.icon_png);
  if (state.icon != nullptr) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(state.icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(state.icon));
  }
  if (options.caption) paint(hwnd, *options.caption);
  g_sender.with([&](HWND& h) { h = hwnd; });

  // The web view: its data folder, sound without a click when asked.
  std::error_code ec;
  if (!options.data_dir.empty()) fs::create_directories(options.data_dir, ec);
  if (options.autoplay) {
    SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--autoplay-policy=no-user-gesture-required");
  }
  if (!options.background.empty()) state.background = CreateSolidBrush(colour_of(options.background));
  const HRESULT started = start_environment();
  if (FAILED(started)) fail_web_view(started, "the WebView2 environment did not start");

  ShowWindow(hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(hwnd);
  SetTimer(hwnd, kTickTimer, 200, nullptr);
  check_close();
  MSG msg;
  while (!state.done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    check_close();
  }

  g_sender.with([](HWND& h) { h = nullptr; });
  g_requests.close.store(false);  // this close request has been served
  Ending ending{state.error, state.error ? std::optional<Placement>{} : placement_of(state.hwnd), state.detail};
  if (state.hwnd != nullptr) {
    KillTimer(state.hwnd, kTickTimer);
    ShowWindow(state.hwnd, SW_HIDE);
  }
  drop_web_view();
  g_window = nullptr;
  // Answers that came too late are dropped with their messages, before the
  // window (and with it its queued messages) goes.
  while (PeekMessageW(&msg, nullptr, kAnswerMessage, kAnswerMessage, PM_REMOVE)) {
    delete reinterpret_cast<Answer*>(msg.lParam);
  }
  if (state.hwnd != nullptr) DestroyWindow(state.hwnd);
  if (state.icon != nullptr) DestroyIcon(state.icon);
  if (state.background != nullptr) DeleteObject(state.background);
  return ending;
}

void request_resize(Size inner) {
  g_requests.aspect.with([&](Size& a) { a = inner; });
  post_to_window(kResizeMessage, inner.width, static_cast<LPARAM>(inner.height));
}

void request_close() {
  g_requests.close.store(true);
  post_to_window(kWakeMessage, 0, 0);
}

Status set_clipboard_text(std::string_view text) {
  HWND owner = nullptr;
  g_sender.with([&](HWND& h) { owner = h; });
  const std::wstring utf16 = wide(text);
  const std::size_t bytes = (utf16.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return fail("no memory for the clipboard");
  void* target = GlobalLock(memory);
  if (target == nullptr) {
    GlobalFree(memory);
    return fail("no memory for the clipboard");
  }
  std::memcpy(target, utf16.c_str(), bytes);
  GlobalUnlock(memory);
  if (!OpenClipboard(owner)) {
    GlobalFree(memory);
    return fail("the clipboard is in use by another program");
  }
  EmptyClipboard();
  // Once set, the clipboard owns the memory.
  const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  CloseClipboard();
  if (!set) {
    GlobalFree(memory);
    return fail("the clipboard refused the text");
  }
  return {};
}

std::optional<fs::path> pick_file(const std::string& title) {
  HWND owner = nullptr;
  g_sender.with([&](HWND& h) { owner = h; });
  if (owner == nullptr) return std::nullopt;
  // One dialog at a time: a second ask while one is open picks nothing.
  static std::atomic<bool> open{false};
  if (open.exchange(true)) return fs::path();
  struct Closed {
    ~Closed() { open.store(false); }
  } closed;
  fs::path picked;
  auto show = [&] {
    // The dialog's shell parts need a single-threaded apartment on its thread.
    ComApartment com;
    std::wstring chosen(32768, L'\0');
    const std::wstring caption = wide(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFile = chosen.data();
    ofn.nMaxFile = static_cast<DWORD>(chosen.size());
    ofn.lpstrTitle = caption.c_str();
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (GetOpenFileNameW(&ofn)) {
      chosen.resize(wcslen(chosen.c_str()));
      picked = fs::path(chosen);
    }
  };
  // The window's own thread would wait on a dialog that needs it: run there.
  if (GetWindowThreadProcessId(owner, nullptr) == GetCurrentThreadId()) {
    show();
  } else {
    std::thread(show).join();
  }
  return picked;
}

}  // namespace orvane::platform::webview
