/* Checks that a caller invokes the unwrap TA exactly as sealta must (command 0, parameter
 * types 0x6155, a 272-byte head, a = 2, a zero-filled output as large as the body), and
 * answers with the body reversed.  The first byte of the head picks a misbehaviour:
 * 'L' reports a length one byte beyond the output buffer, 'E' fails. */
#include <tee_internal_api.h>

TEE_Result TA_CreateEntryPoint(void)
{
    return TEE_SUCCESS;
}
void TA_DestroyEntryPoint(void)
{
}
TEE_Result TA_OpenSessionEntryPoint(uint32_t types, TEE_Param params[TEE_NUM_PARAMS], void **ctx)
{
    (void)types;
    (void)params;
    (void)ctx;
    return TEE_SUCCESS;
}
void TA_CloseSessionEntryPoint(void *ctx)
{
    (void)ctx;
}

TEE_Result TA_InvokeCommandEntryPoint(void *ctx, uint32_t command, uint32_t types,
                                      TEE_Param params[TEE_NUM_PARAMS])
{
    const uint8_t *head = params[0].memref.buffer;
    const uint8_t *body = params[1].memref.buffer;
    uint8_t *out = params[3].memref.buffer;
    const size_t n = params[1].memref.size;
    size_t i;

    (void)ctx;
    if (command != 0 || types != 0x6155 || params[0].memref.size != 272 || params[2].value.a != 2 ||
        params[3].memref.size != n)
        return TEE_ERROR_BAD_PARAMETERS;
    for (i = 0; i < n; i++)
        if (out[i] != 0)
            return TEE_ERROR_BAD_STATE;
    if (head[0] == 'E')
        return TEE_ERROR_SECURITY;
    for (i = 0; i < n; i++)
        out[i] = body[n - 1 - i];
    params[3].memref.size = head[0] == 'L' ? n + 1 : n;
    return TEE_SUCCESS;
}
