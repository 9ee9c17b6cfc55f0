/* echo_args.c: a program for the program-start tests. Writes each of its
   arguments after the first on a line of its own into the file named by the
   first, so that a test can see exactly what the program received. */
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  FILE *out = fopen(argv[1], "w");
  if (out == NULL) return 3;
  for (int i = 2; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  return fclose(out) == 0 ? 0 : 4;
}
