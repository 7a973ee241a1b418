#include "base/logind.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>

namespace corvane::logind {
namespace {

// libsystemd's bus types are opaque here; only pointers to them pass through.
struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;
struct sd_bus_error;
using MessageHandler = int (*)(sd_bus_message*, void*, sd_bus_error*);

// How long connecting and subscribing may take together; the library's own limits are far longer.
constexpr auto kSubscribeTime = std::chrono::seconds(2);
// How many messages one Drain handles before it lets the caller look at anything else.
constexpr int kMessagesPerDrain = 64;

struct Library {
  void* handle = nullptr;
  int (*open_system)(sd_bus**) = nullptr;
  int (*match_signal_async)(sd_bus*, sd_bus_slot**, const char*, const char*, const char*,
                            const char*, MessageHandler, MessageHandler, void*) = nullptr;
  int (*wait)(sd_bus*, std::uint64_t) = nullptr;
  int (*is_method_error)(sd_bus_message*, const char*) = nullptr;
  int (*get_fd)(sd_bus*) = nullptr;
  int (*process)(sd_bus*, sd_bus_message**) = nullptr;
  int (*message_read)(sd_bus_message*, const char*, ...) = nullptr;
  sd_bus_slot* (*slot_unref)(sd_bus_slot*) = nullptr;
  void (*close)(sd_bus*) = nullptr;
  sd_bus* (*unref)(sd_bus*) = nullptr;

  template <typename F>
  bool bind(F& entry, const char* name) {
    entry = reinterpret_cast<F>(::dlsym(handle, name));
    return entry != nullptr;
  }

  // Loaded once per process; nothing when the library or an entry point is missing.
  static const Library* Get() {
    static const Library* library = []() -> const Library* {
      static Library l;
      l.handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
      if (l.handle == nullptr) return nullptr;
      const bool bound = l.bind(l.open_system, "sd_bus_open_system") &&
                         l.bind(l.match_signal_async, "sd_bus_match_signal_async") &&
                         l.bind(l.wait, "sd_bus_wait") &&
                         l.bind(l.is_method_error, "sd_bus_message_is_method_error") &&
                         l.bind(l.get_fd, "sd_bus_get_fd") && l.bind(l.process, "sd_bus_process") &&
                         l.bind(l.message_read, "sd_bus_message_read") &&
                         l.bind(l.slot_unref, "sd_bus_slot_unref") &&
                         l.bind(l.close, "sd_bus_close") && l.bind(l.unref, "sd_bus_unref");
      return bound ? &l : nullptr;
    }();
    return library;
  }
};

}  // namespace

struct ResumeWatch::Bus {
  const Library* library = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  bool resumed = false;
  // The bus has answered the subscription: with success, or (failed) with an error.
  bool subscribed = false;
  bool failed = false;
  // The connection failed (the bus went away): nothing more will come.
  bool closed = false;

  ~Bus() {
    if (slot != nullptr) library->slot_unref(slot);
    // Closed without flushing: nothing is left to send, and a flush could wait on the bus.
    if (bus != nullptr) {
      library->close(bus);
      library->unref(bus);
    }
  }

  static int onSubscribed(sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* bus = static_cast<Bus*>(self);
    bus->subscribed = true;
    bus->failed = bus->library->is_method_error(reply, nullptr) > 0;
    return 0;
  }

  static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* bus = static_cast<Bus*>(self);
    int sleeping = 1;
    if (bus->library->message_read(message, "b", &sleeping) > 0 && sleeping == 0) {
      bus->resumed = true;
    }
    return 0;
  }
};

ResumeWatch::ResumeWatch(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
ResumeWatch::ResumeWatch(ResumeWatch&&) noexcept = default;
ResumeWatch& ResumeWatch::operator=(ResumeWatch&&) noexcept = default;
ResumeWatch::~ResumeWatch() = default;

std::optional<ResumeWatch> ResumeWatch::Open() {
  const Library* library = Library::Get();
  if (library == nullptr) return std::nullopt;
  auto bus = std::make_unique<Bus>();
  bus->library = library;
  if (library->open_system(&bus->bus) < 0) return std::nullopt;
  // The sender is checked by the bus itself: any other client may send a signal of this name.
  if (library->match_signal_async(bus->bus, &bus->slot, "org.freedesktop.login1",
                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", &Bus::onPrepareForSleep, &Bus::onSubscribed,
                                  bus.get()) < 0) {
    return std::nullopt;
  }
  // Connecting, authenticating and subscribing, within a time of our own.
  const auto deadline = std::chrono::steady_clock::now() + kSubscribeTime;
  while (!bus->subscribed) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int processed = library->process(bus->bus, nullptr);
    if (processed < 0) return std::nullopt;
    if (processed == 0 && library->wait(bus->bus, static_cast<std::uint64_t>(left.count())) < 0) {
      return std::nullopt;
    }
  }
  if (bus->failed) return std::nullopt;
  ResumeWatch watch(std::move(bus));
  // What arrived while subscribing is already read from the socket.
  (void)watch.Drain();
  return watch;
}

int ResumeWatch::fd() const { return bus_->closed ? -1 : bus_->library->get_fd(bus_->bus); }

bool ResumeWatch::Drain() {
  bus_->resumed = false;
  for (int i = 0; i < kMessagesPerDrain && !bus_->closed; ++i) {
    const int processed = bus_->library->process(bus_->bus, nullptr);
    if (processed < 0) bus_->closed = true;
    if (processed <= 0) break;
  }
  return bus_->resumed;
}

}  // namespace corvane::logind
