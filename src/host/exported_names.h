// Names of the exported entry points.
#pragma once

// Placeholder of the same length as "?DllCreatModel@@YAXXZ"; the ELF build
// renames it in the dynamic symbol table after linking.
#define UGV_DLL_CREAT_MODEL_PLACEHOLDER _DllCreatModel__YAXXZ
#define UGV_DLL_CREAT_MODEL_PLACEHOLDER_NAME "_DllCreatModel__YAXXZ"

static_assert(sizeof(UGV_DLL_CREAT_MODEL_PLACEHOLDER_NAME) == sizeof("?DllCreatModel@@YAXXZ"),
              "placeholder and decorated name must have the same length");
