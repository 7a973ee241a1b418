#include "app/supervisor.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "app/account_internal.h"
#include "app/vpn_internal.h"
#include "base/detached.h"
#include "base/files.h"
#include "base/logind.h"
#include "base/netlink.h"
#include "base/notify.h"
#include "base/process.h"
#include "singbox/controller.h"
#include "singbox/controller_live.h"
#include "singbox/process_manager.h"
#include "singbox/runtime_config.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSupervisorStopWait = 20s;
constexpr auto kEngineStopGrace = 5s;
constexpr int kGiveUpLogLines = 20;

// What ended a wait for events.
enum class Wake {
  kTimeout,
  // SIGTERM or SIGINT.
  kStop,
  // SIGCHLD: an engine may have ended.
  kChild,
  kNetworkChanged,
  kResumed,
};

// The supervisor's events: signals and, once watched, changes of the network and resumes from
// suspend. SIGTERM and SIGINT are blocked for as long as this lives and taken only through
// Wait, so a stop request arriving in the middle of a restart is handled once the restart is
// done. SIGCHLD is taken too, so an engine that ends wakes the wait at once.
class Events {
 public:
  Events() {
    sigemptyset(&set_);
    for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    signals_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) signalfd_error_ = errno;
  }
  ~Events() {
    signals_.reset();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  Result<void> Ready() const {
    if (!signals_) return Fail(ErrnoError(signalfd_error_, "signalfd", ""));
    return {};
  }

  // Starts watching the network and the login manager; a network that cannot be watched is
  // reported on `log` and otherwise ignored, as is a machine without a system bus.
  void WatchNetwork(std::ostream& log) {
    if (auto watch = netlink::ChangeWatch::Open(); watch) {
      network_ = std::move(*watch);
    } else {
      log << "无法监视网络变化：" << watch.error().message() << "\n";
    }
    resume_ = logind::ResumeWatch::Open();
  }

  // Reads and drops the network's news (what it learns of interfaces is kept).
  void DiscardNetworkNews() {
    if (network_) (void)network_->Drain();
    if (resume_) (void)resume_->Drain();
  }

  // Waits up to `timeout` for a signal or, with `network`, a change of the network.
  Wake Wait(Duration timeout, bool network) {
    std::vector<pollfd> fds{{.fd = signals_.get(), .events = POLLIN, .revents = 0}};
    if (network) {
      fds.push_back({.fd = network_ ? network_->fd() : -1, .events = POLLIN, .revents = 0});
      fds.push_back({.fd = resume_ ? resume_->fd() : -1, .events = POLLIN, .revents = 0});
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(timeout, 0ns));
    const timespec limit{.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(ns.count() % 1'000'000'000)};
    if (::ppoll(fds.data(), fds.size(), &limit, nullptr) <= 0) return Wake::kTimeout;
    if (fds[0].revents != 0) return takeSignals();
    if (network && fds[1].revents != 0 && network_->Drain()) return Wake::kNetworkChanged;
    if (network && fds[2].revents != 0 && resume_->Drain()) return Wake::kResumed;
    return Wake::kTimeout;
  }

  // Waits up to `timeout` for a signal; true when it asks to stop.
  bool StopRequested(Duration timeout) { return Wait(timeout, false) == Wake::kStop; }

 private:
  Wake takeSignals() {
    Wake wake = Wake::kTimeout;
    signalfd_siginfo info{};
    // Each signal is pending at most once: a few reads empty the queue.
    for (int i = 0; i < 8 && ::read(signals_.get(), &info, sizeof info) == sizeof info; ++i) {
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) return Wake::kStop;
      wake = Wake::kChild;
    }
    return wake;
  }

  sigset_t set_;
  sigset_t previous_;
  files::UniqueFd signals_;
  int signalfd_error_ = 0;
  std::optional<netlink::ChangeWatch> network_;
  std::optional<logind::ResumeWatch> resume_;
};

// Ends an engine that is not doing its work; one that ignores SIGTERM (or is stopped) is killed.
void EndEngine(std::int64_t pid) { (void)detached::End(pid, kEngineStopGrace); }

class Supervisor {
 public:
  Supervisor(const Service& service, Events& events, std::ostream& log)
      : service_(service),
        manager_(ProcessManager(service)),
        timings_(SupervisorTimings::FromEnvironment()),
        notifier_(notify::Notifier::FromEnvironment()),
        events_(events),
        log_(log),
        backoff_(timings_.first_backoff) {}

  Result<void> Run(const StartResult& started) {
    node_id_ = started.NodeID;
    auto state = manager_.LoadState();
    if (!state || !*state) {
      (void)manager_.Stop();
      return Fail(state ? Failure("VPN 状态记录已丢失") : state.error());
    }
    state_ = **state;
    // Watching before the supervisor is recorded: whoever sees the record sees a watching one.
    events_.WatchNetwork(log_);
    state_.Supervisor = singbox::Supervision{.PID = ::getpid()};
    if (Result<void> saved = manager_.saveState(state_); !saved) {
      (void)manager_.Stop();
      return saved;
    }
    notify(fmt::format("READY=1\nSTATUS=VPN 运行中，节点：{}", state_.NodeName));

    for (;;) {
      std::optional<std::string> failure = watch();
      if (!failure) return stop();
      log_ << *failure << "\n";
      const std::optional<Result<void>> ended = recover(*failure);
      if (ended) return *ended;
    }
  }

 private:
  // Watches the running engine; the reason it failed, or nothing when a stop was asked for.
  std::optional<std::string> watch() {
    const auto started = Clock::now();
    auto next_health = started + timings_.health_interval;
    auto next_watchdog = started;
    bool stable = false;
    int failed_checks = 0;
    // When a change of the network has had its burst; max() while none waits.
    auto network_settled = Clock::time_point::max();
    std::string network_change;
    const std::string secret = singbox::ControllerSecret(state_.RuntimeConfigPath);
    // What changed while the engine was down concerns none of the new engine's connections.
    events_.DiscardNetworkNews();
    for (;;) {
      auto now = Clock::now();
      if (now >= next_watchdog && notifier_.watchdog()) {
        notify("WATCHDOG=1");
        next_watchdog = now + *notifier_.watchdog() / 2;
      }
      auto wake = notifier_.watchdog() ? std::min(next_health, next_watchdog) : next_health;
      wake = std::min(wake, network_settled);
      const Wake woke = events_.Wait(wake - now, true);
      if (woke == Wake::kStop) return std::nullopt;
      if (woke == Wake::kNetworkChanged || woke == Wake::kResumed) {
        if (network_settled == Clock::time_point::max()) {
          network_settled = Clock::now() + timings_.network_settle;
        }
        // A resume explains everything that changed with it.
        if (woke == Wake::kResumed || network_change.empty()) {
          network_change = woke == Wake::kResumed ? "系统已唤醒" : "网络已变化";
        }
      }
      if (!process::isProcessRunning(state_.PID)) {
        process::CollectIfChild(state_.PID);
        return "sing-box 已退出";
      }
      now = Clock::now();
      if (!stable && now - started >= timings_.stable_after) {
        stable = true;
        backoff_ = timings_.first_backoff;
        failed_restarts_ = 0;
      }
      if (now >= network_settled) {
        closeConnections(network_change, secret);
        network_settled = Clock::time_point::max();
        network_change.clear();
        // The engine's health after the change is checked at once.
        next_health = now;
      }
      if (now < next_health) continue;
      const Context ctx = Context::Background().WithTimeout(
          std::min<Duration>(timings_.health_interval, service_.RouteService->timeout));
      if (auto mode = singbox::GetMode(*service_.RouteService, ctx, secret); mode) {
        failed_checks = 0;
      } else if (++failed_checks >= timings_.health_failures) {
        EndEngine(state_.PID);
        return fmt::format("sing-box 控制接口连续 {} 次检查失败：{}", failed_checks,
                           mode.error().message());
      }
      next_health = Clock::now() + timings_.health_interval;
    }
  }

  // Connections opened before `change` may hang on the old path: closing them makes the
  // applications reconnect through the tunnel as it is now.
  void closeConnections(const std::string& change, const std::string& secret) {
    const Context ctx = Context::Background().WithTimeout(service_.RouteService->timeout);
    if (auto closed = singbox::CloseAllConnections(*service_.RouteService, ctx, secret); closed) {
      log_ << change << "，已关闭 sing-box 的现有连接\n";
    } else {
      log_ << change << "，关闭 sing-box 的现有连接失败：" << closed.error().message() << "\n";
    }
  }

  // Restarts the engine after `failure`, with back-off, until it runs again (nothing), a stop
  // is asked for (success) or too many failures end the run (the error).
  std::optional<Result<void>> recover(std::string failure) {
    for (;;) {
      const auto now = Clock::now();
      failures_.push_back(now);
      while (now - failures_.front() > timings_.failure_window) failures_.pop_front();
      if (std::cmp_greater_equal(failures_.size(), timings_.failures_to_give_up)) {
        return giveUp(failure);
      }
      notify(fmt::format("STATUS=sing-box 异常，正在重启：{}", failure));
      if (events_.StopRequested(backoff_)) return stop();
      backoff_ = std::min(backoff_ * 2, timings_.max_backoff);

      if (Result<void> restarted = restart(); restarted) {
        failed_restarts_ = 0;
        return std::nullopt;
      } else {
        failure = "重启失败：" + restarted.error().message();
      }
      log_ << failure << "\n";
      ++failed_restarts_;
    }
  }

  Result<void> restart() {
    if (failed_restarts_ > 0 && failed_restarts_ % timings_.failed_restarts_before_refetch == 0) {
      CORVANE_TRY(refetch());
    }
    CORVANE_ASSIGN_OR_RETURN(auto binary, manager_.BinaryPath());
    CORVANE_TRY(manager_.CleanupReservedPorts(binary));
    CORVANE_ASSIGN_OR_RETURN(auto settings, service_.Settings.Load());

    singbox::State next = state_;
    next.RouteMode = RouteOrDefault(settings.RouteMode);
    next.Supervisor->Restarts += 1;
    next.Supervisor->LastRestartAt = singbox::Timestamp::Now();
    CORVANE_TRY(manager_.Start(next.RuntimeConfigPath, next));
    auto recorded = manager_.LoadState();
    if (!recorded || !*recorded) return Fail("VPN 状态记录已丢失");
    state_ = **recorded;

    const std::string secret = singbox::ControllerSecret(state_.RuntimeConfigPath);
    if (auto st =
            singbox::WaitAndSetMode(*service_.RouteService, Context::Background().WithTimeout(6s),
                                    state_.RouteMode, 5s, secret);
        !st) {
      EndEngine(state_.PID);
      return Fail(Failure::Wrap("路由模式设置失败：", st.error()));
    }
    log_ << fmt::format("sing-box 已重启（第 {} 次），PID：{}", state_.Supervisor->Restarts,
                        state_.PID)
         << "\n";
    notify(fmt::format("STATUS=VPN 运行中，节点：{}，已重启 {} 次", state_.NodeName,
                       state_.Supervisor->Restarts));
    return {};
  }

  // The service may have moved the node: its connection information is fetched and the runtime
  // configuration written again.
  Result<void> refetch() {
    CORVANE_ASSIGN_OR_RETURN(auto client, authenticatedClient(service_));
    CORVANE_ASSIGN_OR_RETURN(
        auto node,
        fetchNodeConfig(service_, client, Context::Background().WithTimeout(kAccountCallDeadline),
                        node_id_));
    state_.RuntimeConfigPath = node.runtime_config;
    state_.NodeID = node.info.ID;
    state_.NodeName = node.info.Name;
    log_ << "已重新获取节点连接信息：" << state_.NodeName << "\n";
    return {};
  }

  Result<void> stop() {
    notify("STOPPING=1");
    CORVANE_TRY(manager_.Stop());
    return {};
  }

  Result<void> giveUp(const std::string& failure) {
    const std::string log = singboxLogTailForError(service_, kGiveUpLogLines);
    if (process::isProcessRunning(state_.PID)) EndEngine(state_.PID);
    (void)manager_.ClearState();
    std::string message = fmt::format(
        "VPN 在 {} 分钟内失败 {} 次，已停止守护：{}",
        std::chrono::duration_cast<std::chrono::minutes>(timings_.failure_window).count(),
        failures_.size(), failure);
    if (!log.empty()) message += "\nsing-box 日志：\n" + log;
    notify("STATUS=" + message.substr(0, message.find('\n')));
    return Fail(Failure::WithPayload(std::move(message), ExitStatus{kSupervisorGaveUpStatus}));
  }

  void notify(const std::string& message) { (void)notifier_.Send(message); }

  const Service& service_;
  const singbox::ProcessManager manager_;
  const SupervisorTimings timings_;
  const notify::Notifier notifier_;
  Events& events_;
  std::ostream& log_;

  std::int64_t node_id_ = 0;
  singbox::State state_;
  Duration backoff_;
  int failed_restarts_ = 0;
  std::deque<Clock::time_point> failures_;
};

}  // namespace

SupervisorTimings SupervisorTimings::FromEnvironment() {
  SupervisorTimings timings;
  const std::string text = process::Getenv("CORVANE_RUN_TIME_SCALE");
  if (text.empty()) return timings;
  char* end = nullptr;
  const double scale = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(scale > 0 && scale <= 1)) return timings;
  for (Duration* d : {&timings.health_interval, &timings.first_backoff, &timings.max_backoff,
                      &timings.stable_after, &timings.failure_window, &timings.network_settle}) {
    *d = std::chrono::duration_cast<Duration>(*d * scale);
  }
  return timings;
}

bool isSupervisorRunning(const singbox::State& state) {
  if (!state.Supervisor || state.Supervisor->PID == ::getpid()) return false;
  process::RecordedProcess recorded{.pid = state.Supervisor->PID, .arguments = {{"run"}}};
  return process::isRecordedProcessRunning(recorded);
}

bool StopSupervisor(const singbox::State& state) {
  if (!isSupervisorRunning(state)) return false;
  const std::int64_t pid = state.Supervisor->PID;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
  process::AwaitExitOrKill(pid, kSupervisorStopWait);
  return true;
}

Result<void> RunSupervised(const Service& service, std::optional<std::int64_t> node_id,
                           const std::function<void(const StartResult&)>& started,
                           std::ostream& log) {
  Events events;
  CORVANE_TRY(events.Ready());
  // Engines it ended (a killed one is not waited for) must not linger as zombies.
  CORVANE_TRY(process::StartReapingReleasedChildren(200ms));
  auto recorded = ProcessManager(service).LoadState();
  if (recorded && *recorded && isSupervisorRunning(**recorded)) {
    return Fail(
        fmt::format("VPN 已由 corvane run 守护运行，PID：{}", (**recorded).Supervisor->PID));
  }
  CORVANE_ASSIGN_OR_RETURN(
      auto result,
      Start(service, Context::Background().WithTimeout(kAccountCallDeadline), node_id));
  started(result);
  return Supervisor(service, events, log).Run(result);
}

}  // namespace corvane::app
