#include "corvane/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "corvane/text.hpp"

namespace corvane::log {
namespace {

constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "off"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
  });
}

// `prefix` covers `target` when equal, or when `target` continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '=' || c == '\\';
  });
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

const char* colour_of(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::string_view label_of(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// One sink for every logger: it owns the line format and decides where lines
// go, so a capture can swap the destination without touching the loggers.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_colour(bool on) {
    std::lock_guard lock(mutex_);
    colour_ = on;
  }
  bool colour() {
    std::lock_guard lock(mutex_);
    return colour_;
  }
  void start_capture() {
    std::lock_guard lock(mutex_);
    capturing_ = true;
    captured_.clear();
  }
  void stop_capture() {
    std::lock_guard lock(mutex_);
    capturing_ = false;
    captured_.clear();
  }
  std::vector<std::string> captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  void clear_captured() {
    std::lock_guard lock(mutex_);
    captured_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    bool colour = colour_ && !capturing_;
    std::string line;
    line.reserve(64 + msg.payload.size());
    append_timestamp(line, msg.time);
    line.push_back(' ');
    if (colour) line.append(colour_of(msg.level));
    line.append(label_of(msg.level));
    if (colour) line.append("\x1b[0m");
    line.push_back(' ');
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line.append(": ");
    line.append(msg.payload.data(), msg.payload.size());
    if (capturing_) {
      captured_.push_back(std::move(line));
      return;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  static void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(micros / 1'000'000);
    auto frac = micros % 1'000'000;
    if (frac < 0) {
      frac += 1'000'000;
      --secs;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  }

  bool colour_ = true;
  bool capturing_ = false;
  std::vector<std::string> captured_;
};

struct Registry {
  std::mutex mutex;
  Filter filter = Filter::parse(Filter::kDefault);
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

// Never destroyed: loggers may be used from static destructors and from
// threads that outlive main.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

struct Logger::Impl {
  std::shared_ptr<spdlog::logger> logger;
};

Logger::Logger(std::string target, Level level, std::unique_ptr<Impl> impl)
    : target_(std::move(target)), level_(level), impl_(std::move(impl)) {}
Logger::~Logger() = default;

void Logger::write(Level level, std::string_view message, Fields fields) {
  if (level == Level::off || !enabled(level)) return;
  std::string payload(message);
  for (const Field& f : fields) {
    payload.push_back(' ');
    payload.append(f.key);
    payload.push_back('=');
    append_value(payload, f.value);
  }
  impl_->logger->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  if (level == Level::error) impl_->logger->flush();
}

std::string_view level_name(Level level) noexcept { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level(std::string_view text) noexcept {
  const std::string lower = ascii_lowered(text);
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  if (lower == "warning") return Level::warn;
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.fallback_ = *level;
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::trace});
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level || !valid_target(target)) continue;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A later directive for the same target replaces an earlier one.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : fallback_;
}

Logger& get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  auto impl = std::make_unique<Logger::Impl>();
  impl->logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  impl->logger->set_level(spdlog::level::trace);
  auto logger = std::make_unique<Logger>(std::string(target), r.filter.level_for(target), std::move(impl));
  Logger& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

void set_filter(const Filter& filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = filter;
  for (auto& [target, logger] : r.loggers) logger->set_level(filter.level_for(target));
}

void install_log_filter() {
  const char* directives = std::getenv("SPDLOG_LEVEL");
  std::string_view text = directives != nullptr ? std::string_view(directives) : std::string_view{};
  if (trim(text).empty()) text = Filter::kDefault;
  set_filter(Filter::parse(text));
  const char* no_colour = std::getenv("NO_COLOR");
  registry().sink->set_colour(no_colour == nullptr || *no_colour == '\0');
}

bool colour_enabled() { return registry().sink->colour(); }

ScopedCapture::ScopedCapture() { registry().sink->start_capture(); }
ScopedCapture::~ScopedCapture() { registry().sink->stop_capture(); }
std::vector<std::string> ScopedCapture::lines() const { return registry().sink->captured(); }
bool ScopedCapture::contains(std::string_view text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}
void ScopedCapture::clear() { registry().sink->clear_captured(); }

}  // namespace corvane::log
