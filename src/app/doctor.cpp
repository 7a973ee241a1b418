// The doctor's checks of this machine: the engine's files, TUN, the reserved ports, the session,
// the running state and the network set-up. The account service's checks are in
// doctor_service.cpp.
#include "app/doctor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include "app/doctor_internal.h"
#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"
#include "singbox/ports.h"
#include "singbox/runtime_config.h"
#include "singbox/template_contract.h"
#include "singbox/tun.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using doctor::failed;
using doctor::joined;
using doctor::passed;
using doctor::warning;

// Reading the template, the resolver list and the routing table stops here.
constexpr std::size_t kMaxConfigFile = 4 * 1024 * 1024;
// An allowance below this many megabytes is nearly used up.
constexpr double kLowAllowanceMB = 100;

// A small text file of the system, cut at kMaxConfigFile; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  // Binary mode returns the bytes unchanged. A stream that cannot be opened yields nothing rather
  // than an empty string, and callers treat that as unreadable.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Allocates the whole cap up front and reads at most that many bytes in one call, so a 10 MiB
  // file gives only its first 4 MiB.
  std::string content(kMaxConfigFile, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // gcount is the number of bytes the read actually delivered, so shrinking to it drops the unused
  // zero padding. A short file that hits end of file still counts as read.
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

// The verdict depends only on whether service.SingboxDir holds the template files.
// CORVANE_SINGBOX_DIR only shapes the explanation: when it names a directory that lacks them,
// SingboxDir differs from it and the detail says the variable was not used.
Check engineDirCheck(const Service& service) {
  const std::string title = "引擎目录";
  const std::string env = process::Getenv("CORVANE_SINGBOX_DIR");
  // An empty value counts the same as an unset variable.
  const bool from_env = !env.empty();
  const bool chosen_has_files = paths::HasSingboxTemplateFiles(service.SingboxDir);
  if (!chosen_has_files) {
    // The failure lists every candidate directory joined with "、", because naming only the chosen
    // directory would not show where the doctor looked.
    return failed("engine_dir", title,
                  fmt::format("候选目录都不含 config.json、geoip_cn.srs 和 geosite_cn.srs：{}",
                              joined(paths::CandidateSingboxDirs(), "、")),
                  "把 sing-box 运行文件放到 corvane 旁的 singbox/ 目录，或设置 "
                  "CORVANE_SINGBOX_DIR 指向它们所在的目录");
  }
  std::string why;
  // The directory counts as coming from the variable only when the two strings match exactly. A
  // variable that names the same place in another spelling falls to the else branch.
  if (from_env && service.SingboxDir == env) {
    why = "由 CORVANE_SINGBOX_DIR 指定，且含三个模板文件";
  } else {
    why = "第一个含三个模板文件的候选目录";
    if (from_env) why += fmt::format("（CORVANE_SINGBOX_DIR={} 缺少模板文件，未采用）", env);
  }
  return passed("engine_dir", title, fmt::format("{}：{}", service.SingboxDir, why));
}

// Tests each name in paths::kSingboxTemplateFiles under the engine directory and collects every
// missing one, so one failure reports all the gaps, e.g. "缺少 geoip_cn.srs、geosite_cn.srs".
Check templateFilesCheck(const Service& service) {
  std::vector<std::string> missing;
  for (std::string_view name : paths::kSingboxTemplateFiles) {
    if (!files::FileExists(filepath::Join({service.SingboxDir, name}))) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    return failed("template_files", "模板文件", "缺少 " + joined(missing, "、"),
                  fmt::format("把缺少的文件放进 {}", service.SingboxDir));
  }
  return passed("template_files", "模板文件", "config.json、geoip_cn.srs、geosite_cn.srs 齐全");
}

Check templateContractCheck(const Service& service) {
  const std::string title = "模板约定";
  const std::string path = service.SingboxDir + "/config.json";
  // Goes through readSmallFile, so only the first kMaxConfigFile bytes of config.json are handed
  // to the contract check. A missing file fails here again even though templateFilesCheck already
  // reported it.
  auto content = readSmallFile(path);
  if (!content) {
    return failed("template_contract", title, "无法读取 " + path, "确认 config.json 存在且可读");
  }
  // Every problem TemplateContractProblems returns is joined with "；" into a single failed detail
  // rather than one check per problem.
  const std::vector<std::string> problems = singbox::TemplateContractProblems(*content);
  if (!problems.empty()) {
    return failed("template_contract", title, joined(problems, "；"),
                  "换用随 corvane 发布的 config.json，或按上述要求修改模板");
  }
  return passed(
      "template_contract", title,
      fmt::format("控制器 {}，mixed-in 入站与 proxy 出站齐全", singbox::kControllerAddress));
}

// The executable's check; `executable` is set when the engine can be run.
Check engineBinaryCheck(const Service& service, std::optional<std::string>& executable) {
  // Three gates run in order: BinaryPath must locate the program, Stat must show a regular file,
  // and access must grant execute permission. Only when all three pass is `executable` set, and
  // engineVersionCheck relies on that.
  const std::string title = "引擎程序";
  auto binary = BinaryPath(service);
  if (!binary) {
    return failed("engine_binary", title, binary.error().message(),
                  "把 sing-box 放进引擎目录，或设置 CORVANE_SINGBOX_BIN 指向它");
  }
  auto st = files::Stat(*binary);
  // A Stat error and a non-regular file such as a directory both end here with the same message.
  if (!st || !S_ISREG(st->st_mode)) {
    return failed("engine_binary", title, *binary + " 不是普通文件",
                  "让 CORVANE_SINGBOX_BIN 或引擎目录中的 sing-box 指向可执行文件");
  }
  // access(X_OK) judges by the real user and group IDs, so the answer is for the user who ran the
  // doctor.
  if (::access(binary->c_str(), X_OK) != 0) {
    return failed("engine_binary", title, *binary + " 没有执行权限",
                  fmt::format("运行：chmod +x {}", text::Quote(*binary)));
  }
  // Written only on success. Otherwise the optional stays empty and the version check reports
  // itself as not checked instead of running anything.
  executable = *binary;
  return passed("engine_binary", title, *binary);
}

Check engineVersionCheck(const std::optional<std::string>& executable, const Context& ctx,
                         std::string& version) {
  const std::string title = "引擎版本";
  if (!executable) {
    return failed("engine_version", title, "未检查：引擎程序不可用", "先解决引擎程序的问题");
  }
  // The version run gets at most 2 s, cut to what remains of ctx. With 800 ms left it gets 800 ms,
  // and once ctx is done it gets zero.
  const auto limit = doctor::limitWithin(ctx, 2s);
  // Output is capped at 16 KiB, which is plenty for a version banner.
  auto run =
      process::RunAndCollect({*executable, "version"}, {.timeout = limit, .max_output = 16 * 1024});
  if (!run) {
    return failed("engine_version", title, run.error().message(), "确认 sing-box 可以运行");
  }
  // Checked before the exit code, so a run that hit the limit is described as a timeout rather
  // than by its exit code.
  if (run->timed_out) {
    return failed("engine_version", title, "sing-box version 未在限定时间内结束",
                  "确认引擎程序是 sing-box，且能在本机运行");
  }
  // When the output has no newline, find returns npos and substr(0, npos) takes the whole output
  // before trimming.
  const std::string first_line(
      text::TrimSpace(run->run.output.substr(0, run->run.output.find('\n'))));
  // A zero exit with empty output still fails, because there would be no version to record.
  if (run->run.exit_code != 0 || first_line.empty()) {
    return failed(
        "engine_version", title,
        fmt::format("sing-box version 失败（退出码 {}）：{}", run->run.exit_code, first_line),
        "确认引擎程序是适合本机的 sing-box");
  }
  // `version` is report.EngineVersion, passed in by CheckEngine. It is written only here, so it
  // stays empty whenever the version is unknown.
  version = first_line;
  return passed("engine_version", title, first_line);
}

std::string lower(std::string_view s) { return text::ToLowerAscii(s); }

}  // namespace

bool DoctorReport::Failed() const {
  // Only kFailed counts. A report made up entirely of warnings is not failed.
  return std::any_of(Checks.begin(), Checks.end(),
                     [](const Check& c) { return c.Result == Verdict::kFailed; });
}

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPassed:
      return "passed";
    case Verdict::kWarning:
      return "warning";
    case Verdict::kFailed:
      return "failed";
  }
  // Reached only by a value outside the three enumerators, which is reported as failed.
  return "failed";
}

json::Value ToJSON(const DoctorReport& report) {
  // Indexed by the enumerator's integer value in declaration order: kPassed 0, kWarning 1, kFailed
  // 2. The three JSON counts below read the same slots.
  std::int64_t counts[3] = {0, 0, 0};
  json::Array checks;
  for (const Check& c : report.Checks) {
    ++counts[static_cast<int>(c.Result)];
    json::Object o{
        {"id", c.ID}, {"title", c.Title}, {"result", VerdictName(c.Result)}, {"detail", c.Detail}};
    // The advice key is added only for warnings and failures, so passed entries carry no empty
    // advice field.
    if (c.Result != Verdict::kPassed) o.emplace_back("advice", c.Advice);
    checks.emplace_back(std::move(o));
  }
  // "ok" turns false as soon as one check failed. For example, 5 passed and 2 warnings still give
  // ok true.
  return json::Object{{"ok", !report.Failed()},
                      {"passed", counts[0]},
                      {"warnings", counts[1]},
                      {"failed", counts[2]},
                      {"checks", std::move(checks)}};
}

void CheckEngine(const Service& service, const Context& ctx, DoctorReport& report) {
  // Every engine check is appended whatever the earlier ones found. A wrong directory therefore
  // also shows up as failures in the later checks.
  report.Checks.push_back(engineDirCheck(service));
  report.Checks.push_back(templateFilesCheck(service));
  // Filled only by engineBinaryCheck, so that call must come before engineVersionCheck.
  std::optional<std::string> executable;
  report.Checks.push_back(engineBinaryCheck(service, executable));
  report.Checks.push_back(engineVersionCheck(executable, ctx, report.EngineVersion));
  report.Checks.push_back(templateContractCheck(service));
}

void CheckTun(const Service& service, std::vector<Check>& checks) {
  // The device is opened read-write only to see whether that works. UniqueFd closes it again when
  // the function returns.
  files::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  // errno is read right after the failed open, before anything else can overwrite it. ENOENT means
  // the device node is missing; any other error is shown through strerror.
  if (tun) {
    checks.push_back(passed("tun_device", "TUN 设备", "/dev/net/tun 可以打开"));
  } else if (errno == ENOENT) {
    checks.push_back(
        failed("tun_device", "TUN 设备", "/dev/net/tun 不存在",
               "加载 tun 内核模块：sudo modprobe tun；容器中需把 /dev/net/tun 映射进来"));
  } else {
    checks.push_back(failed("tun_device", "TUN 设备",
                            fmt::format("/dev/net/tun 无法打开：{}", std::strerror(errno)),
                            "确认 /dev/net/tun 的权限为 crw-rw-rw-"));
  }

  // BinaryPath is looked up again here rather than taken from CheckEngine, so the permission check
  // stands on its own and gives up early when no program is found.
  auto binary = BinaryPath(service);
  if (!binary) {
    checks.push_back(
        failed("tun_permission", "TUN 权限", "未检查：找不到引擎程序", "先解决引擎程序的问题"));
    return;
  }
  const singbox::TunPermission permission = singbox::HasTunPermission(*binary);
  if (permission.allowed) {
    // The detail picks its wording by effective UID alone. Any permitted non-root case is
    // described as the capability.
    checks.push_back(passed("tun_permission", "TUN 权限",
                            ::geteuid() == 0 ? "以 root 运行" : "sing-box 具有 CAP_NET_ADMIN"));
  } else {
    checks.push_back(failed("tun_permission", "TUN 权限",
                            "既不是 root，sing-box 也没有 CAP_NET_ADMIN",
                            fmt::format("运行：{}（或 corvane install-cap --apply）",
                                        singbox::SetcapDisplayCommand(*binary))));
  }
}

// For each reserved port, finds the TCP listener and grades it. A free port, or one held by the
// recorded running engine, passes. A process classified as the same executable warns as a
// leftover. An unidentified owner or another program fails. Ids look like "port_32081".
void CheckPorts(const Service& service, std::vector<Check>& checks) {
  // Zero means no running engine. The owner->pid != 0 guard below keeps an owner with PID 0 from
  // ever matching it.
  std::int64_t engine_pid = 0;
  // A RunningState error is ignored here and the engine simply counts as not running;
  // CheckRunningState reports that error itself.
  if (auto running = ProcessManager(service).RunningState(); running && running->running) {
    engine_pid = running->state->PID;
  }
  // Looked up once outside the loop. When no program is found, the classifier is given an empty
  // path.
  auto binary = BinaryPath(service);
  for (const singbox::ReservedPort& reserved : singbox::reservedPorts) {
    const std::string id = fmt::format("port_{}", reserved.port);
    const std::string title = fmt::format("端口 {}（{}）", reserved.port, reserved.label);
    auto owner = singbox::findTCPPortOwner(reserved.port);
    if (!owner) {
      // A lookup error fails only this port's check; the loop goes on with the next port.
      checks.push_back(failed(id, title, owner.error().message(), "确认 /proc 可读"));
      continue;
    }
    if (!owner->found) {
      checks.push_back(passed(id, title, "空闲"));
      continue;
    }
    if (owner->pid != 0 && owner->pid == engine_pid) {
      checks.push_back(
          passed(id, title, fmt::format("由本程序启动的 sing-box 占用，PID：{}", owner->pid)));
      continue;
    }
    // Classifies the owner by its PID and executable against the engine program's path.
    const auto kind = singbox::classifyPortOwner(owner->pid, owner->exe, binary ? *binary : "");
    if (kind == singbox::PortOwnerClass::portOwnerUnidentified) {
      checks.push_back(failed(id, title, "已被占用，但无法识别占用进程",
                              fmt::format("手动检查：sudo ss -lntp | grep ':{}'", reserved.port)));
    } else if (kind == singbox::PortOwnerClass::portOwnerSameExecutable) {
      checks.push_back(warning(id, title,
                               fmt::format("被遗留的 sing-box 占用，PID：{}", owner->pid),
                               "下次启动时会自动结束它；也可先运行 corvane stop"));
    } else {
      checks.push_back(failed(id, title,
                              fmt::format("已被占用，PID：{}，进程：{}", owner->pid, owner->exe),
                              "关闭占用该端口的程序后重试"));
    }
  }
}

void CheckSession(const Service& service, std::vector<Check>& checks) {
  // Load has three outcomes: an error, an empty optional meaning nobody is logged in, or a
  // session. Only a session goes on to the membership and allowance checks.
  auto session = service.Session.Load();
  if (!session) {
    checks.push_back(failed("session", "登录会话", session.error().message(),
                            "检查配置目录的权限，然后重新登录：corvane login --email <邮箱>"));
    return;
  }
  if (!*session) {
    checks.push_back(failed("session", "登录会话", "未登录", "运行 corvane login --email <邮箱>"));
    return;
  }
  const store::UserSession& s = **session;
  checks.push_back(passed("session", "登录会话", "已登录：" + s.Email));

  // The end time is the service's text; its leading date, when it has one, is what counts.
  std::tm end{};
  const std::string& vip_end = s.VipEndTime;
  // Only the first ten characters are parsed, as year-month-day, so any trailing time of day is
  // ignored. Text that is shorter or in another format leaves has_date false, and the membership
  // then never counts as expired.
  const bool has_date = vip_end.size() >= 10 &&
                        ::strptime(vip_end.substr(0, 10).c_str(), "%Y-%m-%d", &end) != nullptr;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  // Compares year, then month, then day, against today in local time. Membership that ends today
  // is therefore not yet expired.
  const bool expired = has_date && std::tie(end.tm_year, end.tm_mon, end.tm_mday) <
                                       std::tie(today.tm_year, today.tm_mon, today.tm_mday);
  // Expiry is tested first, so an expired date warns even when IsVIP is true.
  if (expired) {
    checks.push_back(warning("membership", "会员有效期", "会员已于 " + vip_end + " 到期",
                             "续费会员后重新登录，否则只能使用免费节点"));
  } else if (!s.IsVIP) {
    checks.push_back(warning("membership", "会员有效期", "当前不是会员",
                             "开通会员后重新登录，否则只能使用免费节点"));
  } else {
    // A member with an empty end time gets just "会员" as the detail.
    checks.push_back(
        passed("membership", "会员有效期", vip_end.empty() ? "会员" : "到期时间：" + vip_end));
  }
  // Always shown with two decimals, e.g. 99.5 becomes "99.50 MB".
  const std::string mb = fmt::format("{:.2f} MB", s.MB);
  // Strictly below 100 warns, so exactly 100.00 MB passes.
  if (s.MB < kLowAllowanceMB) {
    checks.push_back(
        warning("allowance", "剩余流量", "剩余流量仅 " + mb, "流量即将用完，请购买流量或续费"));
  } else {
    checks.push_back(passed("allowance", "剩余流量", mb));
  }
}

void CheckRunningState(const Service& service, std::vector<Check>& checks) {
  // Produces two checks. The first covers the recorded engine: an error fails, no record or a live
  // process passes, and a record whose process is gone warns. The second covers the runtime
  // configuration file in StateDir.
  const singbox::ProcessManager manager = ProcessManager(service);
  auto running = manager.RunningState();
  if (!running) {
    checks.push_back(failed("engine_state", "运行状态", running.error().message(),
                            fmt::format("检查或删除 {}", manager.statePath())));
  } else if (!running->state) {
    checks.push_back(passed("engine_state", "运行状态", "VPN 未运行"));
  } else if (running->running) {
    checks.push_back(passed("engine_state", "运行状态",
                            fmt::format("VPN 运行中，PID：{}", running->state->PID)));
  } else {
    checks.push_back(
        warning("engine_state", "运行状态",
                fmt::format("记录的 sing-box（PID：{}）已不在运行", running->state->PID),
                "运行 corvane stop 清除过期的记录"));
  }

  const std::string path = service.StateDir + "/" + std::string(singbox::kRuntimeConfigName);
  auto st = files::Lstat(path);
  if (!st) {
    // A missing file is normal before the first start and passes. Any other Lstat error fails and
    // points at the state directory.
    if (IsNotExist(st.error())) {
      checks.push_back(passed("runtime_config", "运行配置", "尚未生成"));
    } else {
      checks.push_back(
          failed("runtime_config", "运行配置", st.error().message(), "检查状态目录的权限"));
    }
  } else if (!S_ISREG(st->st_mode)) {
    checks.push_back(
        failed("runtime_config", "运行配置", path + " 不是普通文件", "删除它，下次启动会重新生成"));
  } else if ((st->st_mode & 0777) != 0600) {
    checks.push_back(failed(
        "runtime_config", "运行配置",
        fmt::format("{} 的权限为 {:04o}，其中的节点凭据可能被他人读取", path, st->st_mode & 0777),
        fmt::format("运行：chmod 600 {}", text::Quote(path))));
  } else {
    checks.push_back(passed("runtime_config", "运行配置", "权限为 0600"));
  }
}

// Runs three independent looks: tunnel-like interfaces, an IPv6 default route and the resolver
// list. A source that cannot be read counts as empty rather than as a failure.
void CheckNetwork(std::vector<Check>& checks) {
  std::vector<std::string> tunnels;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened gives an end iterator, so the
  // loop runs zero times and reports no tunnels.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    const std::string name = entry.path().filename().string();
    // Prefixes are compared on the lowercased name, so "WG0" matches too, while the list keeps the
    // original spelling.
    const std::string l = lower(name);
    if (l.starts_with("tun") || l.starts_with("wg") || l.starts_with("tailscale") ||
        l.starts_with("utun")) {
      tunnels.push_back(name);
    }
    // At most 32 names are collected. Sorting afterwards makes the detail independent of directory
    // order.
    if (tunnels.size() >= 32) break;
  }
  std::sort(tunnels.begin(), tunnels.end());
  if (tunnels.empty()) {
    checks.push_back(passed("tunnels", "其他隧道接口", "没有"));
  } else {
    checks.push_back(warning("tunnels", "其他隧道接口", joined(tunnels, "、"),
                             "其他 VPN 可能争夺路由；VPN 未运行时它们不是本程序的，请先关闭它们"));
  }

  // /proc/net/ipv6_route: destination, prefix length, ..., device last; ::/0 is a default route.
  std::string default_dev;
  if (auto table = readSmallFile("/proc/net/ipv6_route")) {
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // Splits the line on whitespace.
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      // Needs at least ten fields. The first field must be 32 zero hex digits, the second the
      // prefix length "00", and the tenth the device. A default route on lo is skipped and the
      // search goes on; the first other match wins.
      if (f.size() >= 10 && f[0] == std::string(32, '0') && f[1] == "00" && f[9] != "lo") {
        default_dev = f[9];
        break;
      }
    }
  }
  if (default_dev.empty()) {
    checks.push_back(passed("ipv6_route", "IPv6 默认路由", "没有"));
  } else {
    checks.push_back(warning("ipv6_route", "IPv6 默认路由", "经 " + default_dev,
                             "TUN 只接管 IPv4，IPv6 流量可能绕过 VPN；需要时请关闭 IPv6"));
  }

  std::vector<std::string> servers;
  if (auto conf = readSmallFile("/etc/resolv.conf")) {
    std::istringstream lines(*conf);
    std::string line;
    // Collects at most 8 servers. Reading stops as soon as the eighth is found.
    while (std::getline(lines, line) && servers.size() < 8) {
      std::istringstream fields(line);
      std::string key, value;
      // Only lines whose first word is exactly "nameserver" count, and the second word is taken as
      // given. Comment lines and one-word lines are skipped.
      if (fields >> key >> value && key == "nameserver") servers.push_back(value);
    }
  }
  if (servers.empty()) {
    checks.push_back(warning("resolver", "DNS 解析器", "/etc/resolv.conf 没有 nameserver",
                             "检查本机的 DNS 设置"));
  } else {
    std::string detail = joined(servers, "、");
    // The systemd-resolved stub address is only noted in the detail; the check passes either way.
    if (std::find(servers.begin(), servers.end(), "127.0.0.53") != servers.end()) {
      detail += "（systemd-resolved）";
    }
    checks.push_back(passed("resolver", "DNS 解析器", detail));
  }
}

// Every group appends to the same report in a fixed order. Only the engine and account service
// groups receive ctx, since only they run a process or wait on the network.
DoctorReport RunDoctor(const Service& service, const Context& ctx) {
  DoctorReport report;
  CheckEngine(service, ctx, report);
  CheckTun(service, report.Checks);
  CheckPorts(service, report.Checks);
  CheckAccountService(service, ctx, report.Checks);
  CheckSession(service, report.Checks);
  CheckRunningState(service, report.Checks);
  CheckNetwork(report.Checks);
  return report;
}

}  // namespace corvane::app
