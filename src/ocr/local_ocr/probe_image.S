/* The probe image of the model installation, as plain read-only data. */
  .section .rodata
  .global tavolet_ocr_probe_start
  .global tavolet_ocr_probe_end
tavolet_ocr_probe_start:
  .incbin TAVOLET_OCR_PROBE_PNG
tavolet_ocr_probe_end:
  .section .note.GNU-stack,"",@progbits
