// The answer being streamed to the page: events of other sessions, and events not newer than the last one
// applied, are ignored; a final event ends the answer.
export type StreamKind = 'delta' | 'completed' | 'cancelled' | 'failed';

export interface StreamEvent {
  sessionId: string;
  sequence: number;
  kind: StreamKind;
  text: string | null;
  errorCode: string | null;
}

export interface LiveAnswer {
  sessionId: string;
  prompt: string;
  lastSequence: number;
  text: string;
  state: 'streaming' | 'completed' | 'cancelled' | 'failed';
  errorCode: string | null;
}

export function startAnswer(sessionId: string, prompt: string): LiveAnswer {
  return { sessionId, prompt, lastSequence: 0, text: '', state: 'streaming', errorCode: null };
}

export function applyStreamEvent(answer: LiveAnswer | null, event: StreamEvent): LiveAnswer | null {
  if (!answer || event.sessionId !== answer.sessionId) return answer;
  if (answer.state !== 'streaming' || event.sequence <= answer.lastSequence) return answer;
  const next = { ...answer, lastSequence: event.sequence };
  if (event.kind === 'delta') next.text += event.text ?? '';
  else {
    next.state = event.kind;
    next.errorCode = event.kind === 'failed' ? event.errorCode : null;
  }
  return next;
}

// The native side starts streaming as soon as it has answered the start, so the first events (a fast failure,
// even the whole answer) can arrive before the page has read the session id. Those events are held here
// while a start is in flight and replayed once its id is known.
export const MAX_EARLY_EVENTS = 512;

export function holdEarlyEvent(held: StreamEvent[], event: StreamEvent): void {
  held.push(event);
  if (held.length > MAX_EARLY_EVENTS) held.shift();
}

export function replayEarlyEvents(answer: LiveAnswer, held: StreamEvent[]): LiveAnswer {
  const mine = held.filter((event) => event.sessionId === answer.sessionId).sort((a, b) => a.sequence - b.sequence);
  held.length = 0;
  let next = answer;
  for (const event of mine) next = applyStreamEvent(next, event) ?? next;
  return next;
}
