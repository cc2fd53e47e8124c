/* Kestova common libraries: the local configuration file "quodra.conf" (in
   the folder named by QUODRA_HOME, or a file the caller names). Named
   sections ("servers") of ordered options, read once, changed in memory and
   written back with their comments. Names compare exactly. Process-wide and
   meant for one thread at a time. Plain C. */
#ifndef KESTOVA_GCONF_H
#define KESTOVA_GCONF_H

#include <stdio.h>

#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

/* Results 0 or -1; a null name means the default file. Returned texts are
   owned by the list and live until it changes. */
KS_API int conf_read_file(const char* file_name);
KS_API int conf_re_read_file(const char* file_name);
KS_API int conf_set_current_file(const char* file_name);
KS_API const char* conf_get_current_file(void);
KS_API int conf_clear_all(void);

KS_API const char* conf_get_option(const char* server_name, const char* option_name);
KS_API const char* conf_set_option(const char* server_name, const char* option_name, const char* value);
KS_API int conf_clear_option(const char* server_name, const char* option_name);
/* One process-wide cursor: (section, null) gives the first option's name,
   (section or null, that name) the next one's. */
KS_API const char* conf_get_next_option(const char* server_name, const char* option_name);

typedef int (*conf_walk_proc_t)(const char* name, const char* value);
KS_API int conf_walk_server(const char* server_name, conf_walk_proc_t callback);
KS_API XKVList* conf_to_xkvlist(const char* server_name);

KS_API int conf_is_server_exist(const char* server_name);
KS_API const char* conf_get_next_num_server(int num);
KS_API const char* conf_get_next_server(const char* server_name);
KS_API const char* conf_find_server_name(const char* home_location, const char* server_type);

/* Writes the sectioned format; a null name writes to standard output. */
KS_API int conf_write_file(const char* file_name);
KS_API void conf_print_options(FILE* f);

KS_EXTERN_C_END

#endif
