/* The bergamot translator's WebAssembly build and its emscripten glue, as plain read-only data. */
  .section .rodata
  .balign 64
  .global tavolet_bergamot_wasm_start
  .global tavolet_bergamot_wasm_end
tavolet_bergamot_wasm_start:
  .incbin TAVOLET_BERGAMOT_WASM
tavolet_bergamot_wasm_end:
  .balign 64
  .global tavolet_bergamot_glue_start
  .global tavolet_bergamot_glue_end
tavolet_bergamot_glue_start:
  .incbin TAVOLET_BERGAMOT_GLUE
tavolet_bergamot_glue_end:
  .section .note.GNU-stack,"",@progbits
