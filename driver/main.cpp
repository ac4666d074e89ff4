// fipdrv: the process entry.
#include "fipdrv.h"

int main(int argc, char **argv)
{
    return fipdrv_main(argc, argv);
}
