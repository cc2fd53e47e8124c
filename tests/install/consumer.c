/* A plain C99 program built against the installed package: every public
   header must compile as C and the shared object must load and answer. */
#include <kestova/export.h>
#include <kestova/kestova.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    /* Before ksInitiate the library answers without a connection. */
    if (strcmp(ksGetVersion(), "8.1.000.11") != 0)
        return 1;
    if (strcmp(ksPrnError(-5), "Kestova not initialized") != 0)
        return 2;
    if (ksGetTimeout() != 0xFFFFFFFDu)
        return 3;
    printf("kestova consumer ok, version %s\n", ksGetVersion());
    return 0;
}
