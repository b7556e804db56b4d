global-incdirs-y += include
srcs-y += certta.c
srcs-y += device_cert.c
srcs-y += key_check.c
srcs-y += key_store.c
srcs-y += sign_digest.c
