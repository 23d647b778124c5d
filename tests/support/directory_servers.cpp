#include "support/directory_servers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/child_process.hpp"
#include "support/redis_server.hpp"

namespace support {

namespace {

// Runs `command` through the shell (bounded); returns its exit status and output.
int run_shell(const std::string& command, std::string* output = nullptr) {
  auto r = run_command({"sh", "-c", command});
  if (output != nullptr) *output = std::move(r.output);
  return r.exit_code;
}

std::string make_temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // slapd drops to an unprivileged user, which must reach its own folder inside.
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

}  // namespace

Slapd::Slapd(const std::string& seed_ldif) {
  dir_ = make_temp_dir("kiv-slapd-");
  std::string data = dir_ + "/server";
  std::string seed = dir_ + "/seed.ldif";
  std::ofstream(seed) << seed_ldif;
  port_ = free_loopback_port();
  std::string out;
  int rc = run_shell("bash " + source_file("tests/support/slapd/start-slapd.sh") + " " + data + " " +
                         std::to_string(port_) + " " + seed,
                     &out);
  if (rc != 0 || out.find("READY") == std::string::npos) {
    stop();
    throw std::runtime_error("slapd did not start: " + out);
  }
}

Slapd::~Slapd() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool Slapd::add(const std::string& ldif) const {
  std::string file = dir_ + "/add.ldif";
  std::ofstream(file) << ldif;
  return run_shell("ldapadd -x -H " + url() + " -D " + kAdmin + " -w " + kAdminPassword + " -f " + file) == 0;
}

void Slapd::stop() {
  // slapd is no child of ours: its pid files outlive it, and the number may
  // already belong to another program. Only a slapd is killed, and the files
  // go with it, so that a second stop kills nothing.
  for (const char* name : {"/server/slapd.pid", "/server/slapd.pid.launcher"}) {
    const std::string file = dir_ + name;
    long pid = 0;
    std::ifstream(file) >> pid;
    std::string program;
    if (pid > 0) std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> program;
    if (program == "slapd") ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  // Wait until the port is free again (bounded).
  for (int i = 0; i < 100; ++i) {
    if (run_shell("ldapwhoami -x -H " + url() + " -o nettimeout=1 >/dev/null") != 0) break;
    ::usleep(20000);
  }
}

bool AdDomainController::available() {
  return ::geteuid() == 0 && run_shell("command -v samba-tool && command -v ip && test -d /usr/share/samba/setup") == 0;
}

std::string AdDomainController::env() const { return "AD_BASE=" + base_ + " AD_NS=" + ns_ + " AD_IP=" + ip_ + " "; }

AdDomainController::AdDomainController() {
  base_ = make_temp_dir("kiv-addc-");
  auto pid = static_cast<unsigned>(::getpid());
  ns_ = "kad" + std::to_string(pid % 100000);  // interface names hold at most 15 characters
  ip_ = "10.251." + std::to_string(pid % 250) + ".2";
  run_shell(env() + "AD_KEEP=1 bash " + source_file("tests/support/ad_dc/ad-dc-down.sh"));
  std::string out;
  int rc = run_shell(env() + "bash " + source_file("tests/support/ad_dc/ad-dc-up.sh"), &out);
  if (rc != 0) {
    run_shell(env() + "bash " + source_file("tests/support/ad_dc/ad-dc-down.sh"));
    throw std::runtime_error("the domain controller did not start: " + out);
  }
}

AdDomainController::~AdDomainController() {
  run_shell(env() + "bash " + source_file("tests/support/ad_dc/ad-dc-down.sh"));
}

}  // namespace support
