/* A client of the installed waits, as a board user writes it: waits up to
 * a second for line 3 to read high. */
#include <VELMOGPIOLib.h>
#include <VELMOGPIOWait.h>

#include <stdio.h>

int main(void)
{
    char *text;
    const int result = VelmoGPIOWaitLevel(3, 1, 1000);
    if (result == 0) {
        puts("line 3 is high");
        return 0;
    }
    if (result == VELMOGPIO_TIMED_OUT) {
        puts("line 3 stayed low for a second");
        return 2;
    }
    KVNGetLastError(&text);
    fprintf(stderr, "wait_client: %s\n", text);
    return 1;
}
