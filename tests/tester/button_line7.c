/* button_line7: examples/c/button.c changed to light line 7 where it lit
 * line 6; the replay of button's recording must fail at the write that
 * differs. */
#include "library/VELMOGPIOLib.h"

#include <time.h>

int main(void)
{
    const struct timespec one_ms = {0, 1000000};
    int pressed = 0;

    if (VelmoGPIOConfig(0x0F) != 0 || VelmoGPIOOutputBit(6, 0) != 0) {
        return 1;
    }
    for (;;) {
        if (VelmoGPIOInputBit(3, &pressed) != 0) {
            return 1;
        }
        if (pressed) {
            break;
        }
        nanosleep(&one_ms, NULL);
    }
    return VelmoGPIOOutputBit(7, 1) != 0;
}
