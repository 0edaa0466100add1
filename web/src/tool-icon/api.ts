// The call for a tool's icon: "get_tool_icon" answers a PNG data URL, or null when the tool has no icon (the
// row then shows its own glyph). Any other answer is a fault of the native side, reported as one.
import { BridgeError, invoke } from '../bridge';

export const ICON_DATA_PREFIX = 'data:image/png;base64,';
export const ICON_ANSWER_INVALID = 'tool_icon_answer_invalid';

export async function getToolIcon(toolId: string): Promise<string | null> {
  const answer = await invoke<unknown>('get_tool_icon', { toolId });
  if (answer === null) return null;
  if (typeof answer === 'string' && answer.startsWith(ICON_DATA_PREFIX) && answer.length > ICON_DATA_PREFIX.length)
    return answer;
  throw new BridgeError(ICON_ANSWER_INVALID);
}
