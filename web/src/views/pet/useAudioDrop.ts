// An audio file dropped on the pet: the native side hands the dropped paths over, the pet keeps exactly one
// WAV, MP3 or M4A file, stages it for the audio-choice page and says how it went, then says what became of
// the choice.
import { useEffect } from 'preact/hooks';
import { errorCode } from '../../bridge';
import { decideDrop, onAudioDropResult, onFilesDropped, stageAudioDrop } from '../../audio-import/api';
import { DROP_MESSAGES, dropResultText, PET_SAY_MS, stageFailureText } from '../../audio-import/messages';

export function useAudioDrop(say: (text: string, ms: number) => void) {
  useEffect(() => {
    const tell = (text: string) => say(text, PET_SAY_MS);
    const stops = [
      onFilesDropped((payload) => {
        const decision = decideDrop(payload);
        if (decision === null) return;
        if ('refuse' in decision) return tell(DROP_MESSAGES[decision.refuse]);
        tell(DROP_MESSAGES.staging);
        stageAudioDrop(decision.stage).then(
          () => tell(DROP_MESSAGES.staged),
          (error) => tell(stageFailureText(errorCode(error))),
        );
      }),
      onAudioDropResult((result) => {
        const text = dropResultText(result);
        if (text) tell(text);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);
}
