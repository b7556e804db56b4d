/* Entry points every trusted application defines; the TEE calls them. */
#ifndef TEE_TA_API_H
#define TEE_TA_API_H

#include <tee_api_types.h>

#ifdef __cplusplus
extern "C" {
#endif

TEE_Result TA_CreateEntryPoint(void);
void TA_DestroyEntryPoint(void);
/* Memory references from a client arrive as MEMREF_INPUT, OUTPUT or INOUT; registered references
   are mapped to these by direction, and values sent as output arrive zeroed. */
TEE_Result TA_OpenSessionEntryPoint(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                                    void **sessionContext);
void TA_CloseSessionEntryPoint(void *sessionContext);
TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[TEE_NUM_PARAMS]);

#ifdef __cplusplus
}
#endif

#endif /* TEE_TA_API_H */
