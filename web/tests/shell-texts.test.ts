// The shell's own answers are sentences for developers; no page shows one to a person, and a feature this
// build does not have says so instead of asking the user to try again later.
import { describe, expect, it } from 'vitest';
import { accountProblem } from '../src/account/messages';
import { captureMessage } from '../src/capture/messages';
import { providerProblemFor } from '../src/aiprovider/providerForm';
import { BridgeError, errorCode } from '../src/bridge';
import { problemFor as healthProblem } from '../src/health/messages';
import { exportMessage, messageFor } from '../src/quickai/messages';
import { problemFor as settingsProblem, shortcutProblemFor } from '../src/settings/messages';
import { problemFor as petProblem } from '../src/views/pet/messages';
import { voiceProblemFor } from '../src/voice/messages';
import { workbenchProblem } from '../src/workbench/messages';

const asProblem = (text: string) => ({ text });
// Every page's mapping of a code to what it shows, as one text with its small print.
const MAPPINGS: ReadonlyArray<[string, (code: string) => { text: string; code?: string }]> = [
  ['the pet', petProblem],
  ['the workbench frame', workbenchProblem],
  ['quick AI', (code) => asProblem(messageFor(code))],
  ['quick AI export', (code) => asProblem(exportMessage(code))],
  ['settings', settingsProblem],
  ['shortcuts', shortcutProblemFor],
  ['health', healthProblem],
  ['account', (code) => asProblem(accountProblem(code))],
  ['AI provider', providerProblemFor],
  ['voice', voiceProblemFor],
  ['the capture overlay', (code) => ({ text: captureMessage(code).text, code: captureMessage(code).detail })],
];

const SHELL_TEXTS: ReadonlyArray<[string, string, RegExp]> = [
  ['a command this build lacks', 'Command start_capture not found', /开发中/],
  ['a refusal of the window', 'Command exit_app not allowed by ACL', /窗口/],
  ['malformed arguments', 'invalid args `page` for command `switch_workbench_page`: unknown variant', /不正确/],
  ['a state that never came', 'state not managed for field `state` on command `get_voice_status`', /没有准备好/],
  ['capture that is not built', 'capture_unavailable', /开发中/],
];

describe('the shell texts as the pages show them', () => {
  for (const [what, text, sentence] of SHELL_TEXTS) {
    const code = errorCode(new BridgeError(text));
    it.each(MAPPINGS)(`${what}: %s says what happened in its own words`, (_page, map) => {
      const shown = map(code);
      const all = `${shown.text} ${shown.code ?? ''}`;
      expect(all).not.toMatch(/Command|ACL|invalid args|state not managed|not found/);
      expect(shown.text).toMatch(sentence);
      expect(shown.code).toBeUndefined();
      expect(shown.text).not.toMatch(/稍后再试|稍后重试/);
    });
  }

  it('keeps codes of the native side as they are', () => {
    expect(errorCode(new BridgeError('ai_rate_limited'))).toBe('ai_rate_limited');
    expect(errorCode(new BridgeError('update_busy:detail'))).toBe('update_busy:detail');
  });
});
