/* The file-creating loop the daemon's small-file upload is measured
 * against: the same tree (DIRS directories of FILES/DIRS files of SIZE
 * bytes) made with one mkdir per directory and, per file, open with
 * O_CREAT|O_EXCL, one write, fchmod, futimens and close.
 *
 *   createfiles ROOT FILES SIZE DIRS   prints the files per second */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* root = argv[1];
  long files = atol(argv[2]), size = atol(argv[3]), dirs = atol(argv[4]);
  if (files <= 0 || size < 0 || dirs <= 0) return 2;
  char* data = malloc((size_t)size + 1);
  if (!data) return 1;
  memset(data, 'x', (size_t)size);
  struct timespec start, end, times[2] = {{1000000000, 0}, {1000000000, 0}};
  clock_gettime(CLOCK_MONOTONIC, &start);
  char path[4096];
  for (long d = 0; d < dirs; ++d) {
    snprintf(path, sizeof path, "%s/d%03ld", root, d);
    if (mkdir(path, 0700) != 0) return 1;
  }
  for (long i = 0; i < files; ++i) {
    snprintf(path, sizeof path, "%s/d%03ld/f%05ld", root, i % dirs, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    if (write(fd, data, (size_t)size) != size) return 1;
    if (fchmod(fd, 0644) != 0 || futimens(fd, times) != 0 || close(fd) != 0) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.0f\n", (double)files / seconds);
  free(data);
  return 0;
}
