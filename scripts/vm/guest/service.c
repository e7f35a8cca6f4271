/* A camera service stand-in for the virtual camera: it sleeps until a signal
 * ends it. Installed under the names of the camera's services (lpr, lpr_tw,
 * lpr_can, lpr_chn, face, avserver) so that killall finds them by name. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
