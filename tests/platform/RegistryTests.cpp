#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/helpers/TempDirectory.h"

namespace tola {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (folder_ + "/user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (folder_ + "/machine:/unused").c_str(), 1);
  }
  test::TempDirectory folder;
  const std::string folder_ = folder.Path();
};

TEST_F(RegistryTest, ValuesKeepTheirTypes) {
  TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
  EXPECT_EQ(key.FilePath(), folder_ + "/user/Kestro/TOLA.reg");
  EXPECT_FALSE(key.ReadString("DevicePort"));  // no file yet

  ASSERT_TRUE(key.WriteString("DevicePort", R"(/dev/tty"odd"\name)"));
  ASSERT_TRUE(key.WriteInteger("MaxBaudRate", 57600));
  ASSERT_TRUE(key.WriteBool("AutoPortScan", false));
  ASSERT_TRUE(key.WriteInteger("MaxBaudRate", 115200));  // replaced in place

  TRegistryKey again(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
  EXPECT_EQ(again.ReadString("DevicePort"), R"(/dev/tty"odd"\name)");
  EXPECT_EQ(again.ReadInteger("MaxBaudRate"), 115200u);
  EXPECT_EQ(again.ReadBool("AutoPortScan"), false);
  // A value of another type reads as missing, so its reader takes its default.
  EXPECT_FALSE(again.ReadInteger("DevicePort"));
  EXPECT_FALSE(again.ReadString("MaxBaudRate"));
}

TEST_F(RegistryTest, HandWrittenFileWithOddLinesIsReadAndKept) {
  std::filesystem::create_directories(folder_ + "/machine/Kestro");
  {
    std::ofstream file(folder_ + "/machine/Kestro/TOLA.reg");
    file << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestro\\TOLA]\r\n"
         << "; a comment\r\n"
         << "\"Visible\"=dword:00000001\r\n"
         << "\"Broken\"=dword:12\r\n"
         << "\"Text\"=\"unterminated\r\n";
  }
  TRegistryKey key(TRegistryRoot::rrLocalMachine, "\\SOFTWARE\\Kestro\\TOLA");
  EXPECT_EQ(key.ReadInteger("Visible"), 1u);
  EXPECT_FALSE(key.ReadInteger("Broken"));
  EXPECT_FALSE(key.ReadString("Text"));

  ASSERT_TRUE(key.WriteString("Added", "x"));
  std::ifstream file(key.FilePath());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("; a comment"), std::string::npos);
  EXPECT_EQ(key.ReadInteger("Visible"), 1u);
  EXPECT_EQ(key.ReadString("Added"), "x");
}

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Key paths and value names are compared without regard to case, as the system registry's are:
// however a key is spelt it is one file, and a value written under one spelling is read and
// replaced under another. The file's key header names the whole key.
TEST_F(RegistryTest, KeysAndValueNamesIgnoreCase) {
  TRegistryKey stored(TRegistryRoot::rrCurrentUser, "Software\\Demo\\ComPort1");
  ASSERT_TRUE(stored.WriteString("Port", "/dev/ttyS3"));
  EXPECT_EQ(FileText(stored.FilePath()),
            "[HKEY_CURRENT_USER\\Software\\Demo\\ComPort1]\n\"Port\"=\"/dev/ttyS3\"\n");
  for (const char* spelling :
       {"SOFTWARE\\Demo\\ComPort1", "\\software\\DEMO\\comport1", "Demo\\COMPORT1"}) {
    SCOPED_TRACE(spelling);
    TRegistryKey other(TRegistryRoot::rrCurrentUser, spelling);
    EXPECT_EQ(other.FilePath(), stored.FilePath());
    EXPECT_EQ(other.ReadString("PORT"), "/dev/ttyS3");
  }
  TRegistryKey upper(TRegistryRoot::rrCurrentUser, "SOFTWARE\\DEMO\\COMPORT1");
  ASSERT_TRUE(upper.WriteString("port", "/dev/ttyS4"));  // replaces the value, keeps its name
  EXPECT_EQ(FileText(stored.FilePath()),
            "[HKEY_CURRENT_USER\\Software\\Demo\\ComPort1]\n\"Port\"=\"/dev/ttyS4\"\n");

  TRegistryKey server(TRegistryRoot::rrLocalMachine, "\\SOFTWARE\\Kestro\\TOLA");
  ASSERT_TRUE(server.WriteInteger("Visible", 1));
  EXPECT_EQ(FileText(server.FilePath()),
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestro\\TOLA]\n\"Visible\"=dword:00000001\n");
}

// A value counts only in the key's own section: one above every section, or under another key
// (another path, another root, a deleted key), is missing to this key, whatever the file's name.
TEST_F(RegistryTest, ValuesCountOnlyInTheKeysOwnSection) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<uint32_t> autoPortScan;
  };
  const Case cases[] = {
      {"another key's section alone",
       "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"AutoPortScan\"=dword:00000000\n", std::nullopt},
      {"no section at all", "\"AutoPortScan\"=dword:00000000\n", std::nullopt},
      {"the machine's root",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestro\\TOLA]\n\"AutoPortScan\"=dword:00000000\n",
       std::nullopt},
      {"a key below it",
       "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA\\Sub]\n\"AutoPortScan\"=dword:00000000\n",
       std::nullopt},
      {"a deleted key",
       "[-HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n\"AutoPortScan\"=dword:00000000\n",
       std::nullopt},
      {"above the section",
       "\"AutoPortScan\"=dword:00000000\n[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n",
       std::nullopt},
      {"another key's first, then its own",
       "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n"
       "\"AutoPortScan\"=dword:00000000\n\n [hkey_current_user\\software\\KESTRO\\tola] \n"
       "\"AutoPortScan\"=dword:00000001\n",
       1u},
      {"its own first, then another key's",
       "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n\"Logging\"=dword:00000001\n"
       "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"AutoPortScan\"=dword:00000000\n",
       std::nullopt},
  };
  TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
  std::filesystem::create_directories(folder_ + "/user/Kestro");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(key.FilePath()) << c.text;
    EXPECT_EQ(key.ReadInteger("AutoPortScan"), c.autoPortScan);
  }
}

// A write goes into the key's own section, made at the file's end when there is none; another
// key's section and its values stay as they were, and never become the key's.
TEST_F(RegistryTest, WritesGoIntoTheKeysOwnSection) {
  TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
  std::filesystem::create_directories(folder_ + "/user/Kestro");
  std::ofstream(key.FilePath()) << "\"Logging\"=dword:00000001\n"
                                << "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n"
                                << "\"AutoPortScan\"=dword:00000000\n";
  ASSERT_TRUE(key.WriteBool("AutoPortScan", true));
  ASSERT_TRUE(key.WriteString("DevicePort", "/dev/ttyUSB0"));
  EXPECT_EQ(FileText(key.FilePath()),
            "\"Logging\"=dword:00000001\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n"
            "\"AutoPortScan\"=dword:00000000\n"
            "\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n"
            "\"AutoPortScan\"=dword:00000001\n"
            "\"DevicePort\"=\"/dev/ttyUSB0\"\n");
  EXPECT_EQ(key.ReadBool("AutoPortScan"), true);
  EXPECT_FALSE(key.ReadBool("Logging"));

  // Its own section in the middle: a new value joins it there, an existing one is replaced.
  std::ofstream(key.FilePath()) << "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n"
                                << "\"MaxBaudRate\"=dword:0000e100\n"
                                << "\n"
                                << "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n"
                                << "\"MaxBaudRate\"=dword:00002580\n";
  ASSERT_TRUE(key.WriteInteger("MaxBaudRate", 115200));
  ASSERT_TRUE(key.WriteString("DevicePort", "/dev/ttyS0"));
  EXPECT_EQ(FileText(key.FilePath()),
            "[HKEY_CURRENT_USER\\SOFTWARE\\Kestro\\TOLA]\n"
            "\"MaxBaudRate\"=dword:0001c200\n"
            "\"DevicePort\"=\"/dev/ttyS0\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n"
            "\"MaxBaudRate\"=dword:00002580\n");
}

// Earlier versions kept a first part spelt other than "SOFTWARE" as a folder: such a file still
// loads, and takes the key's writes, while it is the only one.
TEST_F(RegistryTest, FilesOfEarlierVersionsStillLoad) {
  std::filesystem::create_directories(folder_ + "/user/Software/Old");
  std::ofstream(folder_ + "/user/Software/Old/Port1.reg")
      << "[HKEY_CURRENT_USERSoftware\\Old\\Port1]\n\"BaudRate\"=\"19200\"\n";
  for (const char* spelling : {"Software\\Old\\Port1", "SOFTWARE\\OLD\\port1"}) {
    TRegistryKey key(TRegistryRoot::rrCurrentUser, spelling);
    EXPECT_EQ(key.FilePath(), folder_ + "/user/Software/Old/Port1.reg") << spelling;
    EXPECT_EQ(key.ReadString("baudrate"), "19200") << spelling;
  }
}

// Two writers that each add values of their own (the settings dialog and the detection, or two
// processes) lose none of them, and leave no temporary file behind.
TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  constexpr int kRounds = 100;
  const auto writeAll = [](const std::string& prefix) {
    TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
    bool all = true;
    for (int i = 0; i < kRounds; ++i) all = key.WriteInteger(prefix + std::to_string(i), i) && all;
    return all;
  };
  bool threadWrote = false;
  std::thread other([&] { threadWrote = writeAll("thread"); });
  EXPECT_TRUE(writeAll("main"));
  other.join();
  EXPECT_TRUE(threadWrote);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writeAll("child") ? 0 : 1);
  EXPECT_TRUE(writeAll("parent"));
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  TRegistryKey key(TRegistryRoot::rrCurrentUser, "\\SOFTWARE\\Kestro\\TOLA");
  for (const char* prefix : {"main", "thread", "parent", "child"}) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(key.ReadInteger(prefix + std::to_string(i)), uint32_t(i)) << prefix << i;
    }
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/user/Kestro"))
    files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"TOLA.reg", "TOLA.reg.lock"}));
}

}  // namespace
}  // namespace tola
