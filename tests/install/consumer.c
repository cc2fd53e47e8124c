/* A plain C99 program built against the installed package: every public
   header must compile as C and the shared object must load. */
#include <kestova/export.h>
#include <stdio.h>

int main(void)
{
    puts("kestova consumer ok");
    return 0;
}
