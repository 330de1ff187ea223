/* The floor of _Log: the two writes vexal makes for each line, and nothing else. For each of
 * the 100,000 lines of the _Log workload: the line and its line feed to standard output in one
 * write, and a log record of the same form and length as vexal's (UTF-16LE, the prefix with
 * the thread id, date and time, and severity, the location, the text, CR LF) appended to
 * ../vexal.log in one write. The text of a line is made with the least work C allows. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define LINES 100000
#define TEXT "log line with about forty characters #"

int main(void) {
  int log = open("../vexal.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log < 0) return 1;
  char line[128];
  unsigned short record[256];
  const char prefix[] = "[vexal.1234567, 2025-01-01 12:00:00.000; Debug]: [Main:42]: ";
  size_t prefixLength = strlen(prefix);
  for (size_t i = 0; i < prefixLength; ++i) record[i] = (unsigned char)prefix[i];
  for (int i = 0; i < LINES; ++i) {
    int n = snprintf(line, sizeof line, TEXT "%d\n", i);
    if (write(1, line, (size_t)n) != n) return 1;
    size_t units = prefixLength;
    for (int k = 0; k < n - 1; ++k) record[units++] = (unsigned char)line[k];
    record[units++] = '\r';
    record[units++] = '\n';
    if (write(log, record, units * 2) != (ssize_t)(units * 2)) return 1;
  }
  close(log);
  return 0;
}
