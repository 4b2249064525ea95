/* The least a socket-activated helper can do: read one request line, answer "{}". */
#include <unistd.h>
int main(void) {
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
  static const char answer[] = "{}\n";
  return write(1, answer, sizeof answer - 1) == sizeof answer - 1 ? 0 : 1;
}
