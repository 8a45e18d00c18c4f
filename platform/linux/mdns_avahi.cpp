// The mDNS browser on Avahi's client library: a threaded poll runs the client,
// its callbacks resolve every new service to IPv4 and queue the results.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/mdns.h"

namespace orvane::mdns {

// Turns Avahi's callbacks into a queue that Browser::next empties. Browser::start creates the
// poll, the client and the service browser, and starts the poll thread last, so browse results
// arrive only once State is complete. On that thread on_browse starts a resolver for a new service
// or queues a removal, and on_resolved queues the resolved service. The poll thread and the caller
// of next share only the queue, under the mutex. The callbacks hold a plain pointer to State, so
// it must not be destroyed before the thread has stopped.
struct Browser::State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ServiceEvent> events;

  // The lock is released before the notification, so the woken reader does not run straight into a
  // held mutex.
  void push(ServiceEvent e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(std::move(e));
    }
    ready.notify_one();
  }

  ~State() {
    // Stopping waits for the poll thread to end, so no callback can use the client or the queue
    // while they are torn down. The null checks serve a start that failed halfway, for example
    // with a poll but no client.
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    // Freeing the client frees its browsers and pending resolvers too.
    if (client != nullptr) avahi_client_free(client);
    // The poll goes last because the client keeps its watches and timers in it until it is freed.
    if (poll != nullptr) avahi_threaded_poll_free(poll);
  }
};

namespace {

// Both kinds of event build their name here, so a removal can be matched to the earlier find. A
// domain of "local" gains the final dot; "local." keeps the one it has.
std::string full_name(const char* name, const char* type, const char* domain) {
  std::string out = std::string(name) + "." + type + "." + domain;
  if (out.back() != '.') out += '.';
  return out;
}

// Each resolver serves for one answer: whatever the event, it is freed at the end. A failed
// resolve queues nothing.
void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char* host_name,
                 const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                 void* userdata) {
  auto* state = static_cast<Browser::State*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND) {
    ServiceEvent e;
    e.kind = EventKind::Resolved;
    e.full_name = full_name(name, type, domain);
    e.instance = name;
    e.host = host_name != nullptr ? host_name : "";
    e.port = port;
    // A service without an IPv4 address is still queued, with its port and an empty address list.
    if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
      char text[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(text, sizeof text, address);
      e.ipv4.emplace_back(text);
    }
    state->push(std::move(e));
  }
  // Freed only after the event has copied the names, which belong to Avahi.
  avahi_service_resolver_free(resolver);
}

// A service seen on several interfaces is resolved on each, so the same full name may be queued
// more than once.
void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* state = static_cast<Browser::State*>(userdata);
  if (event == AVAHI_BROWSER_NEW) {
    // IPv4 addresses only: adb connects to "ip:port" with a dotted address.
    avahi_service_resolver_new(state->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                               static_cast<AvahiLookupFlags>(0), on_resolved, state);
  } else if (event == AVAHI_BROWSER_REMOVE) {
    ServiceEvent e;
    e.kind = EventKind::Removed;
    e.full_name = full_name(name, type, domain);
    e.instance = name;
    state->push(std::move(e));
  }
}

// State changes are not acted on; start learns of an unreachable daemon from the null client and
// its error code.
void on_client(AvahiClient*, AvahiClientState, void*) {}

}  // namespace

Browser::Browser(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
Browser::~Browser() = default;

Result<std::unique_ptr<Browser>> Browser::start(const std::string& service_type) {
  std::string type = service_type;
  std::string domain = "local";
  // Avahi takes the domain separately, so "_adb-tls-connect._tcp.local." is cut to
  // "_adb-tls-connect._tcp". A text that is nothing but the suffix is left alone, so the type
  // never becomes empty through the cut.
  for (const std::string suffix : {".local.", ".local"}) {
    if (type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0) {
      type.resize(type.size() - suffix.size());
      break;
    }
  }
  // Lives on the heap so that the pointer given to the callbacks stays valid when ownership moves
  // into the Browser. Each early return below destroys it and frees whatever was created so far.
  auto state = std::make_unique<State>();
  state->poll = avahi_threaded_poll_new();
  if (state->poll == nullptr) return fail("mDNS is not available: could not start the mDNS event loop");
  int error = 0;
  state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), static_cast<AvahiClientFlags>(0),
                                   on_client, nullptr, &error);
  if (state->client == nullptr) {
    return fail(std::string("mDNS is not available: the avahi-daemon service could not be reached (") +
                avahi_strerror(error) +
                "). Start it (for example with: sudo systemctl start avahi-daemon), then try again.");
  }
  state->browser = avahi_service_browser_new(state->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                             domain.c_str(), static_cast<AvahiLookupFlags>(0), on_browse,
                                             state.get());
  if (state->browser == nullptr) {
    return fail(std::string("mDNS browse of ") + service_type +
                " failed: " + avahi_strerror(avahi_client_errno(state->client)));
  }
  if (avahi_threaded_poll_start(state->poll) < 0) return fail("mDNS is not available: could not start its thread");
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Browser>(new Browser(std::move(state)));
}

std::optional<ServiceEvent> Browser::next(std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate returns at once for an event queued before the call and ignores spurious
  // wake-ups. The wait releases the mutex, so push can get in; nullopt means the slice passed with
  // the queue still empty.
  if (!state_->ready.wait_for(lock, slice, [this] { return !state_->events.empty(); })) return std::nullopt;
  ServiceEvent e = std::move(state_->events.front());
  state_->events.pop_front();
  return e;
}

}  // namespace orvane::mdns
