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
