// Micro-benchmarks of the readers, the writer, the record key and the log statement, in bytes
// per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "log/log.h"
#include "log/record.h"
#include "script/script.h"
#include "text/file.h"

namespace {

constexpr size_t LARGEST_FILE = 0x100000 - 1;  // the largest script file the readers take

struct Files {
  std::string dir;
  std::u16string withMark, withoutMark, output;
  std::unique_ptr<char16_t[]> buffer{new char16_t[0x100000]};

  Files() {
    char pattern[] = "/tmp/vexal-bench-XXXXXX";
    dir = mkdtemp(pattern);
    std::string line = "var value = 'some script text in a line of about sixty chars';\n";
    std::string text;
    while (text.size() < LARGEST_FILE) text += line;
    Write("mark.js", "\xEF\xBB\xBF" + text.substr(0, LARGEST_FILE - 3));
    Write("plain.js", text.substr(0, LARGEST_FILE));
    withMark = Wide(dir + "/mark.js");
    withoutMark = Wide(dir + "/plain.js");
    output = Wide(dir + "/out.dep");
    LogSetFile(Wide(dir + "/vexal.log"));
  }
  ~Files() { std::system(("rm -rf " + dir).c_str()); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  static std::u16string Wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

void BM_ReadFileUTF8(benchmark::State& state) {
  Files& f = TheFiles();
  for (auto _ : state) benchmark::DoNotOptimize(ReadFileUTF8(f.withMark, f.buffer.get(), 0x100000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LARGEST_FILE);
}

void BM_ReadFileCP(benchmark::State& state) {
  Files& f = TheFiles();
  for (auto _ : state)
    benchmark::DoNotOptimize(ReadFileCP(f.withoutMark, f.buffer.get(), 0x100000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LARGEST_FILE);
}

// The Include's read of the same file in the engine's form: its ASCII text is the bytes read.
void BM_ReadFileUTF8OrCPLatin1(benchmark::State& state) {
  Files& f = TheFiles();
  for (auto _ : state) {
    ScriptFileText text;
    benchmark::DoNotOptimize(ReadFileUTF8OrCP(f.withoutMark, f.buffer.get(), 0x100000, &text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LARGEST_FILE);
}

void BM_WriteFileCP(benchmark::State& state) {
  Files& f = TheFiles();
  std::u16string text(LARGEST_FILE, u'x');
  for (size_t i = 0; i < text.size(); i += 61) text[i] = u'\n';
  for (auto _ : state) benchmark::DoNotOptimize(WriteFileCP(f.output, text.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * LARGEST_FILE);
}

void BM_RecordKey(benchmark::State& state) {
  std::u16string path = u"/home/user/work/scenarios/lib/some/deeper/folder/util.js";
  for (auto _ : state) benchmark::DoNotOptimize(RecordKey(path));
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * path.size() * sizeof(char16_t)));
}

// A _Log statement of the benchmark's line, with a run's console ceiling: its composition, the
// record and the one write, to the null device so that the disk does not count.
void BM_LogStatement(benchmark::State& state) {
  TheFiles();
  LogSetup();
  LogSetFile(u"/dev/null");
  const std::u16string line = u"log line with about forty characters #12345";
  for (auto _ : state) LOG_MAIN(SEV_DEBUG, line);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * line.size() * sizeof(char16_t)));
  LogSetFile(TheFiles().Wide(TheFiles().dir + "/vexal.log"));
}

// The file record alone, from a head whose second stays.
void BM_AppendLogRecord(benchmark::State& state) {
  LogRecordHead head;
  head.threadId = 123456;
  head.localTime.tm_year = 126;
  head.localTime.tm_mday = 1;
  const std::u16string text = u"[Main:77]: log line with about forty characters #12345";
  std::string record;
  int ms = 0;
  for (auto _ : state) {
    head.milliseconds = ms = (ms + 1) % 1000;
    record.clear();
    AppendLogRecord(head, text, &record);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size() * sizeof(char16_t)));
}

}  // namespace

BENCHMARK(BM_ReadFileUTF8);
BENCHMARK(BM_ReadFileCP);
BENCHMARK(BM_ReadFileUTF8OrCPLatin1);
BENCHMARK(BM_WriteFileCP);
BENCHMARK(BM_RecordKey);
BENCHMARK(BM_LogStatement);
BENCHMARK(BM_AppendLogRecord);
BENCHMARK_MAIN();
