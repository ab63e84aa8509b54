/* Inside the information record: the pieces the start-up hook puts together, for their tests. */
#pragma once

#include "sl_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_FRAME_SIZE 259U
#define SL_INFO_TEXT_SIZE 129U

SlInfo* sl_info_alloc(void);
/* The system's record lives for ever; tests free theirs. */
void sl_info_free(SlInfo* sl_info);
/* The receive routine of the channel (runs on the link's receive thread). */
void sl_info_rx(const void* data, size_t size, void* context);

#ifdef __cplusplus
}
#endif
