global-incdirs-y += include ../../ta/sealta/include
srcs-y += unwrapta.c
