import { describe, expect, it } from 'vitest';
import { rms, toPcm16 } from '../src/dictation/recorder';
import { dictationProblemFor } from '../src/dictation/messages';

describe('the overlay recorder', () => {
  it('turns float samples into signed 16-bit ones, clipping what lies outside -1..1', () => {
    expect(toPcm16(new Float32Array([0, 1, -1, 0.5, 2, -3]))).toEqual([0, 32767, -32768, 16384, 32767, -32768]);
  });
  it('measures the level of a block', () => {
    expect(rms(new Float32Array([0.5, -0.5]))).toBeCloseTo(0.5);
    expect(rms(new Float32Array([]))).toBe(0);
  });
  it('names a refused microphone in words and keeps an unknown code in small print', () => {
    expect(dictationProblemFor('NotAllowedError: Permission denied').text).toBe('没有麦克风权限。');
    expect(dictationProblemFor('voice_audio_weird')).toMatchObject({ text: '没能保存录音。', code: 'voice_audio_weird' });
  });
});
