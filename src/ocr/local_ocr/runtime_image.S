/* The ONNX Runtime library carried by the program, as plain read-only data. */
  .section .rodata
  .balign 64
  .global tavolet_onnxruntime_image_start
  .global tavolet_onnxruntime_image_end
tavolet_onnxruntime_image_start:
  .incbin TAVOLET_ONNXRUNTIME_LIBRARY
tavolet_onnxruntime_image_end:
  .section .note.GNU-stack,"",@progbits
