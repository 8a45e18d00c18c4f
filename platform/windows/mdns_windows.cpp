// The mDNS browser on Windows' own DNS-SD calls (dnsapi, Windows 10 1809 and
// later): DnsServiceBrowse reports services coming and going, DnsServiceResolve
// finds each new one's host, address and port. The calls are looked up at run
// time, so that a system without them gets a readable failure, not a program
// that cannot start.
#include "platform/windows/win_util.h"

#include <windns.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/try.h"
#include "platform/mdns.h"

namespace orvane::mdns {
namespace {

// DnsServiceBrowse's and DnsServiceResolve's answer for a request under way.
constexpr DNS_STATUS kRequestPending = 9506;  // DNS_REQUEST_PENDING

using BrowseFn = decltype(&DnsServiceBrowse);
using BrowseCancelFn = decltype(&DnsServiceBrowseCancel);
using ResolveFn = decltype(&DnsServiceResolve);
using ResolveCancelFn = decltype(&DnsServiceResolveCancel);
using FreeInstanceFn = decltype(&DnsServiceFreeInstance);
using FreeFn = decltype(&DnsFree);

struct DnsSd {
  BrowseFn browse = nullptr;
  BrowseCancelFn browse_cancel = nullptr;
  ResolveFn resolve = nullptr;
  ResolveCancelFn resolve_cancel = nullptr;
  FreeInstanceFn free_instance = nullptr;
  FreeFn free = nullptr;
};

template <typename Fn>
void look_up(HMODULE module, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (fn == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// The calls, or the names of those this system lacks.
Result<DnsSd> load_dns_sd() {
  HMODULE module = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail("mDNS is not available: dnsapi.dll could not be loaded: " + platform::win::last_error_text());
  DnsSd api;
  std::string missing;
  look_up(module, "DnsServiceBrowse", api.browse, missing);
  look_up(module, "DnsServiceBrowseCancel", api.browse_cancel, missing);
  look_up(module, "DnsServiceResolve", api.resolve, missing);
  look_up(module, "DnsServiceResolveCancel", api.resolve_cancel, missing);
  look_up(module, "DnsServiceFreeInstance", api.free_instance, missing);
  look_up(module, "DnsFree", api.free, missing);
  if (!missing.empty()) return fail("mDNS is not available: this system's dnsapi.dll lacks " + missing);
  return api;
}

std::string ipv4_text(const IP4_ADDRESS& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);  // network order
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

// One resolve: its request (whose name must live until it completes) and its
// cancel handle. Kept until the browser ends, so that a cancel never meets a
// freed request.
struct Resolve {
  Browser::State* state = nullptr;
  std::wstring name;
  DNS_SERVICE_RESOLVE_REQUEST request{};
  DNS_SERVICE_CANCEL cancel{};
  bool pending = false;
};

struct Browser::State {
  DnsSd api;
  std::string type;  // "_adb-tls-connect._tcp"
  std::wstring query;
  DNS_SERVICE_BROWSE_REQUEST request{};
  DNS_SERVICE_CANCEL cancel{};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ServiceEvent> events;
  std::set<std::string> known;  // instance names seen and not removed
  std::list<std::unique_ptr<Resolve>> resolves;
  size_t pending = 0;  // resolves not completed yet
  bool browsing = false;
  bool closing = false;

  void push(ServiceEvent e) {
    events.push_back(std::move(e));
    changed.notify_all();
  }

  // "NAME._type._tcp.local" -> NAME; the whole text when it has no such end.
  std::string instance_of(const std::string& full) const {
    for (const std::string& end : {"." + type + ".local.", "." + type + ".local"}) {
      if (full.size() > end.size() && full.compare(full.size() - end.size(), end.size(), end) == 0) {
        return full.substr(0, full.size() - end.size());
      }
    }
    return full;
  }
  std::string full_name_of(const std::string& instance) const { return instance + "." + type + ".local."; }
};

namespace {

VOID WINAPI on_resolved(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* resolve = static_cast<Resolve*>(context);
  Browser::State& state = *resolve->state;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (status == ERROR_SUCCESS && instance != nullptr && !state.closing) {
    ServiceEvent e;
    e.kind = EventKind::Resolved;
    const std::string full =
        instance->pszInstanceName != nullptr ? platform::win::utf8(instance->pszInstanceName) : std::string();
    e.instance = state.instance_of(full);
    e.full_name = state.full_name_of(e.instance);
    e.host = instance->pszHostName != nullptr ? platform::win::utf8(instance->pszHostName) : std::string();
    if (instance->ip4Address != nullptr) e.ipv4.push_back(ipv4_text(*instance->ip4Address));
    e.port = instance->wPort;
    state.push(std::move(e));
  }
  if (instance != nullptr) state.api.free_instance(instance);
  if (resolve->pending) {
    resolve->pending = false;
    --state.pending;
  }
  state.changed.notify_all();
}

// Called without the lock: the system may answer at once, on this thread.
void start_resolve(Browser::State& state, const std::wstring& full_name) {
  Resolve* resolve = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.closing) return;
    state.resolves.push_back(std::make_unique<Resolve>());
    resolve = state.resolves.back().get();
    resolve->state = &state;
    resolve->name = full_name;
    resolve->request.Version = DNS_QUERY_REQUEST_VERSION1;
    resolve->request.InterfaceIndex = 0;
    resolve->request.QueryName = resolve->name.data();
    resolve->request.pResolveCompletionCallback = on_resolved;
    resolve->request.pQueryContext = resolve;
    resolve->pending = true;
    ++state.pending;
  }
  if (state.api.resolve(&resolve->request, &resolve->cancel) != kRequestPending) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (resolve->pending) {
      resolve->pending = false;
      --state.pending;
    }
    state.changed.notify_all();
  }
}

// PTR records of the service type: a new instance is resolved; one with a
// zero time to live has gone away.
// The records come in their UTF-16 form (DNS_RECORDW), whatever the header's
// default.
VOID WINAPI on_browse(DWORD status, PVOID context, PDNS_RECORD answer) {
  auto* records = reinterpret_cast<PDNS_RECORDW>(answer);
  auto& state = *static_cast<Browser::State*>(context);
  std::vector<std::wstring> to_resolve;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (status != ERROR_SUCCESS) {
      state.browsing = false;  // cancelled, or the browse ended with an error
    } else if (!state.closing) {
      for (PDNS_RECORDW r = records; r != nullptr; r = r->pNext) {
        if (r->wType != DNS_TYPE_PTR || r->Data.PTR.pNameHost == nullptr) continue;
        const std::wstring wide_name = r->Data.PTR.pNameHost;
        const std::string instance = state.instance_of(platform::win::utf8(wide_name));
        if (r->dwTtl == 0) {
          if (state.known.erase(instance) > 0) {
            ServiceEvent e;
            e.kind = EventKind::Removed;
            e.instance = instance;
            e.full_name = state.full_name_of(instance);
            state.push(std::move(e));
          }
        } else if (state.known.insert(instance).second) {
          to_resolve.push_back(wide_name);
        }
      }
    }
    state.changed.notify_all();
  }
  if (answer != nullptr) state.api.free(answer, DnsFreeRecordList);
  for (const std::wstring& name : to_resolve) start_resolve(state, name);
}

}  // namespace

Browser::Browser(std::unique_ptr<State> state) : state_(std::move(state)) {}

Browser::~Browser() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.closing = true;
  if (s.browsing) {
    lock.unlock();
    s.api.browse_cancel(&s.cancel);
    lock.lock();
  }
  for (const auto& r : s.resolves) {
    if (!r->pending) continue;
    lock.unlock();
    s.api.resolve_cancel(&r->cancel);
    lock.lock();
  }
  // The system calls back once more for each cancelled request; the state
  // lives until it has. Should it never call, the state is left behind
  // rather than freed under a callback still to come.
  const bool quiet = s.changed.wait_for(lock, std::chrono::seconds(2),
                                        [&] { return !s.browsing && s.pending == 0; });
  lock.unlock();
  if (!quiet) (void)state_.release();
}

Result<std::unique_ptr<Browser>> Browser::start(const std::string& service_type) {
  std::string type = service_type;
  for (const std::string_view suffix : {std::string_view(".local."), std::string_view(".local")}) {
    if (type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0) {
      type.resize(type.size() - suffix.size());
      break;
    }
  }
  auto api = TRY(load_dns_sd());
  auto state = std::make_unique<State>();
  state->api = api;
  state->type = type;
  state->query = platform::win::wide(type + ".local");
  state->request.Version = DNS_QUERY_REQUEST_VERSION1;
  state->request.InterfaceIndex = 0;
  state->request.QueryName = state->query.c_str();
  state->request.pBrowseCallback = on_browse;
  state->request.pQueryContext = state.get();
  state->browsing = true;
  const DNS_STATUS status = state->api.browse(&state->request, &state->cancel);
  if (status != kRequestPending) {
    state->browsing = false;
    return fail("mDNS browse of " + service_type + " failed: " + platform::win::error_text(static_cast<DWORD>(status)));
  }
  return std::unique_ptr<Browser>(new Browser(std::move(state)));
}

std::optional<ServiceEvent> Browser::next(std::chrono::milliseconds slice) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.changed.wait_for(lock, slice, [&] { return !s.events.empty(); })) return std::nullopt;
  ServiceEvent e = std::move(s.events.front());
  s.events.pop_front();
  return e;
}

}  // namespace orvane::mdns
