// The voice settings as the native side answers them for a new user, with the engine the test names: the
// pages that show the voice section read them.
export const voiceSettings = (engineMode: string) => ({
  engineMode,
  outputMode: 'direct',
  polishingMode: 'organize',
  contextEnabled: false,
  selectedTextEditingEnabled: false,
  keepSuccessAudio: false,
  retentionDays: 7,
  retentionMaxBytes: 536870912,
});
