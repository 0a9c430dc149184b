// The configuration: layers, and what an operator is told about a mistake.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "host/config/config.h"
#include "support/runtime_fixture.h"

namespace {

class Config : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string &name : variables_) unsetenv(name.c_str());
    reset_process();
  }

  void env(const std::string &name, const std::string &value) {
    setenv(name.c_str(), value.c_str(), 1);
    variables_.push_back(name);
  }
  // Makes `text` the configuration file.
  void file(const std::string &text) {
    std::ofstream(path) << text;
    env("KELIM_CONF", path);
  }
  // The error of loading anew.
  static std::string load() {
    host::config_unload();
    return host::config_load();
  }

  TempDir dir;
  std::string path = dir / "host.toml";

 private:
  std::vector<std::string> variables_;
};

TEST_F(Config, LaterLayersWin) {
  const host::Config &c = host::config();
  file(
      "run_dir = '/tmp/a'\n[mom]\nurl = 'redis://h:1'\nsync_timeout_ms = 7\nscan_batch = 8\nhigh_water_writes = 9\n"
      "[openflow]\nlisten = ['ptcp:[::1]:1', 'pssl:h:2']\n");
  env("KELIM_MOM_SCAN_BATCH", "80");
  env("KELIM_MOM_HIGH_WATER_WRITES", "90");
  ASSERT_EQ(host::config_set("mom.high_water_writes", "900"), "");
  ASSERT_EQ(load(), "");
  EXPECT_EQ(c.run_dir, "/tmp/a");
  EXPECT_TRUE(c.run_dir_set);
  EXPECT_EQ(c.mom.sync_timeout_ms, 7u);
  EXPECT_EQ(c.mom.scan_batch, 80u);
  EXPECT_EQ(c.mom.high_water_writes, 900u);
  EXPECT_EQ(c.openflow.listen, (std::vector<std::string>{"ptcp:[::1]:1", "pssl:h:2"}));
  EXPECT_FALSE(c.programmer.embedded) << "it is where the database is";

  env("KELIM_OPENFLOW_LISTEN", " ptcp:a:1, ptcp:b:2 ");
  env("KELIM_PROGRAMMER_EMBEDDED", "true");
  ASSERT_EQ(load(), "");
  EXPECT_EQ(c.openflow.listen, (std::vector<std::string>{"ptcp:a:1", "ptcp:b:2"}));
  EXPECT_TRUE(c.programmer.embedded);
  env("KELIM_OPENFLOW_LISTEN", "");
  ASSERT_EQ(load(), "");
  EXPECT_TRUE(c.openflow.listen.empty()) << "set to nothing is nowhere";
}

TEST_F(Config, WhoIsNotRootHasARunDirectoryOfTheirSession) {
  file("");
  env("XDG_RUNTIME_DIR", "/run/user/7");
  const uid_t user = geteuid();
  ASSERT_TRUE(user != 0 || seteuid(65534) == 0);
  const std::string error = load(), theirs = host::config().run_dir;
  const bool with_pid_file = host::config().run_dir_set;
  ASSERT_TRUE(user != 0 || seteuid(0) == 0);
  EXPECT_EQ(error + theirs, "/run/user/7/kelim");
  EXPECT_TRUE(with_pid_file);
  env("KELIM_RUN_DIR", "/tmp/a");
  ASSERT_EQ(load(), "");
  EXPECT_EQ(host::config().run_dir, "/tmp/a");
}

TEST_F(Config, PortsComeFromTablesOrText) {
  const std::vector<host::ConfigPort> expected = {{1, "eth1", 101, 1}, {70, "vx0", 70, 45}, {9, "r9", 5, 46}};
  file(
      "[[ports]]\nifx = 1\nname = 'eth1'\nphyid = 101\n[[ports]]\nifx = 70\nname = 'vx0'\ntype = 'tunnel'\n"
      "[[ports]]\nifx = 9\nname = 'r9'\nphyid = 5\ntype = 46\n");
  ASSERT_EQ(load(), "");
  EXPECT_EQ(host::config().ports, expected);
  file("");
  env("KELIM_PORTS", "1:eth1:101:1,70:vx0::tunnel, 9:r9:5:router");
  ASSERT_EQ(load(), "");
  EXPECT_EQ(host::config().ports, expected);
}

// Every mistake stops the load with one line that holds these words, and nothing of it is in force.
TEST_F(Config, MistakesInTheFileNameFileLineKeyAndWhatIsAllowed) {
  const struct {
    const char *text;
    std::vector<const char *> words;
  } cases[] = {
      {"[mom]\nurll = 'x'\n", {":2:", "unknown key mom.urll", "allowed in [mom]", "url", "scan_batch"}},
      {"colour = 'red'\n", {":1:", "unknown key colour", "run_dir", "[openflow]"}},
      {"[openflow]\n\ncapacity = -3\n", {":3:", "openflow.capacity = -3", "0 to 4294967295"}},
      {"[log]\ntarget = 'or'\n", {"log.target", "auto, journald, syslog, file or stderr"}},
      {"[control]\nenabled = 1\n", {"control.enabled = 1", "true or false"}},
      {"[openflow]\nlisten = ['ptcp:127.0.0.1:6653', 'tcp:1.2.3.4:1']\n", {"openflow.listen", "ptcp:HOST:PORT"}},
      {"[metrics]\nlisten = 'localhost:9469'\n", {"metrics.listen = 'localhost:9469'", "PORT (of 127.0.0.1) or ADDRESS:PORT"}},
      {"[openflow]\ndatapath_id = '0x12'\n", {"openflow.datapath_id", "hexadecimal"}},
      {"[[ports]]\nifx = 1\nname = 'a'\n[[ports]]\nifx = 1\nname = 'b'\n", {"ports", "each once"}},
      {"[[ports]]\nifx = 1\nname = 'a'\ntype = 'radio'\n", {"ports", "ethernet, tunnel, router"}},
      {"[mom]\nurl = 'redis://joe:hush@127.0.0.1:1'\n", {"mom.url", "redis://joe:***@127.0.0.1:1"}},
      {"[mom]\nurl = ['redis://:hu:sh@hush@h']\n", {"mom.url", "redis://:***@h"}},
      {"[mom]\nurl = 'joe:hush@127.0.0.1'\n", {"mom.url", "mom.url = ***@127.0.0.1"}},
      {"[mom\n", {":1:"}},
      {"# fine: \xc3\xa4\n[log]\nfile = '/\xff'\n", {":3:", "not UTF-8"}},
      {"[log]\nfile = '/\xed\xa0\x80'\n", {":2:", "not UTF-8"}},
      {"[log]\nfile = '/\xc3", {":2:", "not UTF-8"}},
  };
  for (const auto &[text, words] : cases) {
    file(text);
    const std::string error = load();
    EXPECT_EQ(error.find("hush"), std::string::npos) << error;
    EXPECT_EQ(error.find(path), 0u) << text << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    for (const char *word : words)
      EXPECT_NE(error.find(word), std::string::npos) << text << "misses \"" << word << "\": " << error;
    EXPECT_EQ(host::config().mom.scan_batch, 512u);
  }
}

TEST_F(Config, MistakesElsewhereNameTheirPlace) {
  env("KELIM_MOM_SYNC_TIMEOUT_MS", "1s");
  EXPECT_EQ(load(),
            "environment variable KELIM_MOM_SYNC_TIMEOUT_MS: mom.sync_timeout_ms = \"1s\" is not allowed; allowed: 1 to 600000");
  unsetenv("KELIM_MOM_SYNC_TIMEOUT_MS");
  env("KELIM_OPENFLOW_LISTN", "ptcp:0.0.0.0:1");
  EXPECT_NE(load().find("unknown key KELIM_OPENFLOW_LISTN; allowed in [openflow]: listen, connect"), std::string::npos) << load();
  unsetenv("KELIM_OPENFLOW_LISTN");
  env("KELIM_SERVICE_HOST", "10.0.0.1");
  EXPECT_EQ(load(), "") << "variables outside the sections belong to others";
  env("KELIM_CONF", dir / "missing.toml");
  EXPECT_NE(load().find("missing.toml: cannot be read: No such file or directory"), std::string::npos) << load();
  EXPECT_NE(host::config_set("mom.nothing", "0").find("unknown key mom.nothing"), std::string::npos);
}

// One line names the setting; where there is none yet, the runtime's name comes first.
TEST_F(Config, WhatCannotBeUsedKeepsTheRuntimeFromStarting) {
  file("run_dir = '/proc/nowhere'\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(qx_global_init("core_test", nullptr), nullptr);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.find("core_test: run directory /proc/nowhere cannot be used"), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
