// The machine waking from suspend, as the login manager announces it on the system bus (its
// PrepareForSleep signal with the argument false). The bus is spoken through libsystemd, loaded
// when a watch is opened, so that only the process that watches pays for it.
#pragma once

#include <memory>
#include <optional>

namespace corvane::logind {

class ResumeWatch {
 public:
  // Connects to the system bus and subscribes to the login manager's PrepareForSleep signal
  // (only as sent by the login manager itself). Nothing when libsystemd or the system bus is
  // missing, refuses, or has not answered within two seconds; a machine without a login
  // manager simply never announces a resume.
  static std::optional<ResumeWatch> Open();

  ResumeWatch(ResumeWatch&&) noexcept;
  ResumeWatch& operator=(ResumeWatch&&) noexcept;
  ~ResumeWatch();

  // Readable while the bus has something to say; poll it, then call Drain. -1 (which poll
  // skips) once the connection has failed.
  int fd() const;

  // Handles what the bus sent (a bounded number of messages); true when the machine woke up.
  bool Drain();

 private:
  struct Bus;
  explicit ResumeWatch(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

}  // namespace corvane::logind
