/* A stand-in for Microsoft's WebView2Loader.dll, for the web-view window's
 * tests under Wine, which has no WebView2 runtime. It hands out an
 * environment, a controller, a web view and its settings that do nothing but
 * record what the window asks of them, one line each, in the file named by
 * ORVANE_FAKE_WEBVIEW2_LOG:
 *   environment <data folder>     controller            navigate <address>
 *   reload                        close                 move-focus <reason>
 *   parent-moved                  background A R G B    accelerator-keys <0|1>
 * Completions come back through the calling thread's message loop, as the
 * real loader's do. ORVANE_FAKE_WEBVIEW2_FAILURES ("browser,render,...")
 * makes each navigation in turn end in that process failure. Written in C
 * against the SDK's C interface: a method the window does not use answers
 * E_NOTIMPL from one shared stub. */
#define COBJMACROS
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "WebView2.h"

/* ---- The log ---- */

static void log_line(const char* format, ...) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("ORVANE_FAKE_WEBVIEW2_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  FILE* out = fopen(path, "ab");
  if (out == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fputc('\n', out);
  fclose(out);
}

static void utf8_of(const wchar_t* text, char* out, int size) {
  out[0] = 0;
  if (text != NULL) WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
}

/* The method every vtable slot starts with: x64 has one calling convention,
 * and the caller cleans up, so it stands for a method of any signature. */
static HRESULT STDMETHODCALLTYPE not_implemented(void* self) {
  (void)self;
  return E_NOTIMPL;
}


/* ---- Objects: one of each, living for the whole process ---- */

static ICoreWebView2EnvironmentVtbl environment_vtbl;
static ICoreWebView2Controller2Vtbl controller_vtbl;
static ICoreWebView2Vtbl view_vtbl;
static ICoreWebView2Settings3Vtbl settings_vtbl;
static ICoreWebView2ProcessFailedEventArgsVtbl failure_vtbl;

static ICoreWebView2Environment environment = {&environment_vtbl};
static ICoreWebView2Controller2 controller = {&controller_vtbl};
static ICoreWebView2 view = {&view_vtbl};
static ICoreWebView2Settings3 settings = {&settings_vtbl};
static struct {
  ICoreWebView2ProcessFailedEventArgs iface;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
} failure = {{&failure_vtbl}, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED};

static ICoreWebView2ProcessFailedEventHandler* failed_handler = NULL;
static int navigations = 0;

static ULONG STDMETHODCALLTYPE add_ref(void* self) {
  (void)self;
  return 2;
}

static HRESULT STDMETHODCALLTYPE query_same(void* self, REFIID riid, void** out) {
  (void)riid;
  *out = self;
  return S_OK;
}

/* Every slot the stub, then IUnknown's three (the first slots of every
 * vtable): the objects live as long as the process, so counting is moot. */
static void start_vtable(void* vtable, size_t size) {
  void** slot = (void**)vtable;
  for (size_t i = 0; i < size / sizeof(void*); ++i) slot[i] = (void*)not_implemented;
  slot[0] = (void*)query_same;
  slot[1] = (void*)add_ref;
  slot[2] = (void*)add_ref;
}

/* ---- Completions through the message loop ---- */

enum { kEnvironmentDone, kControllerDone, kProcessFailed };
static struct {
  UINT_PTR timer;
  int what;
  IUnknown* handler;
} pending[16];

static void CALLBACK deliver(HWND hwnd, UINT message, UINT_PTR timer, DWORD time) {
  (void)hwnd;
  (void)message;
  (void)time;
  KillTimer(NULL, timer);
  for (int i = 0; i < 16; ++i) {
    if (pending[i].timer != timer) continue;
    IUnknown* handler = pending[i].handler;
    const int what = pending[i].what;
    pending[i].timer = 0;
    if (what == kEnvironmentDone) {
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h = (void*)handler;
      h->lpVtbl->Invoke(h, S_OK, &environment);
      h->lpVtbl->Release(h);
    } else if (what == kControllerDone) {
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h = (void*)handler;
      h->lpVtbl->Invoke(h, S_OK, (ICoreWebView2Controller*)&controller);
      h->lpVtbl->Release(h);
    } else if (failed_handler != NULL) {
      failed_handler->lpVtbl->Invoke(failed_handler, &view, &failure.iface);
    }
    return;
  }
}

static void later(int what, IUnknown* handler, UINT delay_ms) {
  for (int i = 0; i < 16; ++i) {
    if (pending[i].timer != 0) continue;
    if (handler != NULL) handler->lpVtbl->AddRef(handler);
    pending[i].what = what;
    pending[i].handler = handler;
    pending[i].timer = SetTimer(NULL, 0, delay_ms, deliver);
    return;
  }
}

/* ---- Environment ---- */

static HRESULT STDMETHODCALLTYPE create_controller(ICoreWebView2Environment* self, HWND parent,
                                                   ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  (void)self;
  (void)parent;
  log_line("controller");
  later(kControllerDone, (IUnknown*)done, 10);
  return S_OK;
}

/* ---- Controller ---- */

static HRESULT STDMETHODCALLTYPE get_view(ICoreWebView2Controller2* self, ICoreWebView2** out) {
  (void)self;
  *out = &view;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE ok_rect(ICoreWebView2Controller2* self, RECT bounds) {
  (void)self;
  (void)bounds;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE move_focus(ICoreWebView2Controller2* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  (void)self;
  log_line("move-focus %d", (int)reason);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE parent_moved(ICoreWebView2Controller2* self) {
  (void)self;
  log_line("parent-moved");
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE close_controller(ICoreWebView2Controller2* self) {
  (void)self;
  log_line("close");
  if (failed_handler != NULL) failed_handler->lpVtbl->Release(failed_handler);
  failed_handler = NULL;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE put_background(ICoreWebView2Controller2* self, COREWEBVIEW2_COLOR colour) {
  (void)self;
  log_line("background %u %u %u %u", colour.A, colour.R, colour.G, colour.B);
  return S_OK;
}

/* ---- Web view ---- */

static HRESULT STDMETHODCALLTYPE get_settings(ICoreWebView2* self, ICoreWebView2Settings** out) {
  (void)self;
  *out = (ICoreWebView2Settings*)&settings;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE navigate(ICoreWebView2* self, LPCWSTR address) {
  (void)self;
  char text[1024];
  utf8_of(address, text, sizeof text);
  log_line("navigate %s", text);
  /* The next failure of the list, if any, ends this navigation's processes. */
  char list[256];
  DWORD n = GetEnvironmentVariableA("ORVANE_FAKE_WEBVIEW2_FAILURES", list, sizeof list);
  if (n == 0 || n >= sizeof list) return S_OK;
  /* A new list (a new test) starts again from its first failure. */
  static char last_list[256];
  if (strcmp(list, last_list) != 0) {
    strcpy(last_list, list);
    navigations = 0;
  }
  int index = navigations++;
  char* item = strtok(list, ",");
  while (item != NULL && index-- > 0) item = strtok(NULL, ",");
  if (item == NULL) return S_OK;
  failure.kind = strcmp(item, "browser") == 0 ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                 : strcmp(item, "gpu") == 0   ? COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED
                                              : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  later(kProcessFailed, NULL, 100);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE reload(ICoreWebView2* self) {
  (void)self;
  log_line("reload");
  /* A page process that fails again after its reload. */
  char list[256];
  DWORD n = GetEnvironmentVariableA("ORVANE_FAKE_WEBVIEW2_FAILURES", list, sizeof list);
  if (n != 0 && n < sizeof list) navigate(self, L"(reloaded)");
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE add_process_failed(ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* handler,
                                                    EventRegistrationToken* token) {
  (void)self;
  if (handler != NULL) handler->lpVtbl->AddRef(handler);
  if (failed_handler != NULL) failed_handler->lpVtbl->Release(failed_handler);
  failed_handler = handler;
  if (token != NULL) token->value = 1;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE add_event(ICoreWebView2* self, IUnknown* handler, EventRegistrationToken* token) {
  (void)self;
  (void)handler;
  if (token != NULL) token->value = 1;
  return S_OK;
}

/* ---- Settings and the failure's arguments ---- */

static HRESULT STDMETHODCALLTYPE put_flag(ICoreWebView2Settings3* self, BOOL value) {
  (void)self;
  (void)value;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE put_accelerator_keys(ICoreWebView2Settings3* self, BOOL enabled) {
  (void)self;
  log_line("accelerator-keys %d", enabled ? 1 : 0);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE get_failure_kind(ICoreWebView2ProcessFailedEventArgs* self,
                                                  COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
  (void)self;
  *kind = failure.kind;
  return S_OK;
}

static void build_objects(void) {
  start_vtable(&environment_vtbl, sizeof environment_vtbl);
  environment_vtbl.CreateCoreWebView2Controller = create_controller;

  start_vtable(&controller_vtbl, sizeof controller_vtbl);
  controller_vtbl.get_CoreWebView2 = get_view;
  controller_vtbl.put_Bounds = ok_rect;
  controller_vtbl.MoveFocus = move_focus;
  controller_vtbl.NotifyParentWindowPositionChanged = parent_moved;
  controller_vtbl.Close = close_controller;
  controller_vtbl.put_DefaultBackgroundColor = put_background;

  start_vtable(&view_vtbl, sizeof view_vtbl);
  view_vtbl.get_Settings = get_settings;
  view_vtbl.Navigate = navigate;
  view_vtbl.Reload = reload;
  view_vtbl.add_ProcessFailed = add_process_failed;
  view_vtbl.add_NavigationStarting = (void*)add_event;
  view_vtbl.add_NewWindowRequested = (void*)add_event;
  view_vtbl.add_WebMessageReceived = (void*)add_event;

  start_vtable(&settings_vtbl, sizeof settings_vtbl);
  settings_vtbl.put_IsStatusBarEnabled = put_flag;
  settings_vtbl.put_AreDefaultContextMenusEnabled = put_flag;
  settings_vtbl.put_AreDevToolsEnabled = put_flag;
  settings_vtbl.put_IsWebMessageEnabled = put_flag;
  settings_vtbl.put_AreBrowserAcceleratorKeysEnabled = put_accelerator_keys;

  start_vtable(&failure_vtbl, sizeof failure_vtbl);
  failure_vtbl.get_ProcessFailedKind = get_failure_kind;
}

/* ---- The loader's two entry points ---- */

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder,
                                                                                         LPWSTR* version) {
  (void)folder;
  static const wchar_t kVersion[] = L"0.0.0.0 stand-in";
  *version = CoTaskMemAlloc(sizeof kVersion);
  if (*version == NULL) return E_OUTOFMEMORY;
  memcpy(*version, kVersion, sizeof kVersion);
  return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  (void)browser_folder;
  (void)options;
  static int built = 0;
  if (!built) {
    build_objects();
    built = 1;
  }
  char folder[1024];
  utf8_of(data_folder, folder, sizeof folder);
  log_line("environment %s", folder);
  later(kEnvironmentDone, (IUnknown*)done, 10);
  return S_OK;
}
