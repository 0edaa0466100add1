// Hotwords: the user's own words that a speech provider takes as a hint, with whether the current
// engine uses them; adding one, switching one on or off, deleting one, and importing a list (one a line).
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, IconButton, List, ListRow, ProblemLine, Switch, TextArea, TextInput, type Problem } from '../ui';
import { deleteHotword, importHotwords, listHotwords, saveHotword, type Hotword, type HotwordList } from './api';
import { SUPPORT_TEXT, voiceProblemFor } from './messages';

export function HotwordsPanel({ revision }: { revision: number }) {
  const [list, setList] = useState<HotwordList | null>(null);
  const [word, setWord] = useState('');
  const [batch, setBatch] = useState('');
  const [importing, setImporting] = useState(false);
  const [notice, setNotice] = useState('');
  const [problem, setProblem] = useState<Problem | null>(null);

  const fail = (error: unknown) => setProblem(voiceProblemFor(errorCode(error)));
  const load = () =>
    listHotwords()
      .then((next) => {
        setList(next);
      })
      .catch(fail);
  useEffect(() => {
    void load();
  }, [revision]);

  const done = (text = '') => {
    setProblem(null);
    setNotice(text);
    return load();
  };
  const add = () => {
    const saved = word;
    if (!saved.trim()) return;
    saveHotword(null, saved, true)
      .then(() => {
        // Whatever was typed while the save was on its way stays in the field.
        setWord((current) => (current === saved ? '' : current));
        return done();
      })
      .catch(fail);
  };
  const toggle = (hotword: Hotword, enabled: boolean) => saveHotword(hotword.id, hotword.word, enabled).then(() => done()).catch(fail);
  const remove = (hotword: Hotword) => deleteHotword(hotword.id).then(() => done()).catch(fail);
  const runImport = () => {
    const words = batch.split(/\r?\n/).filter((line) => line.trim() !== '');
    if (words.length === 0) return;
    importHotwords(words, true)
      .then((result) => {
        setBatch('');
        setImporting(false);
        return done(`已导入 ${result.imported} 个，跳过 ${result.skipped} 个（重复、无效或超出 100 个上限）。`);
      })
      .catch(fail);
  };

  return (
    <div class="voice-block" role="group" aria-labelledby="voice-hotwords-title">
      <h3 id="voice-hotwords-title">热词</h3>
      {list && (
        <p class="settings-hint">
          {`已启用 ${list.enabledCount} 个${list.hintCount > 0 ? `，每次识别带上 ${list.hintCount} 个` : ''}。${SUPPORT_TEXT[list.support] ?? ''}`}
        </p>
      )}
      {list && list.items.length === 0 && <p class="settings-empty">还没有热词。添加人名、产品名或专业词，识别会更准。</p>}
      {list && list.items.length > 0 && (
        <List>
          {list.items.map((hotword) => (
            <ListRow
              key={hotword.id}
              class="voice-hotword-row"
              actions={
                <>
                  <Switch label={`启用 ${hotword.word}`} checked={hotword.enabled} onChange={(enabled) => void toggle(hotword, enabled)} />
                  <IconButton label={`删除 ${hotword.word}`} tone="danger" onClick={() => void remove(hotword)}>
                    <path d="M5 6h10 M8 6V4.5h4V6 M6.5 6l.7 9.5h5.6l.7-9.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" />
                  </IconButton>
                </>
              }
            >
              <span class={hotword.enabled ? 'voice-hotword' : 'voice-hotword voice-hotword-off'}>{hotword.word}</span>
            </ListRow>
          ))}
        </List>
      )}
      <div class="voice-add">
        <TextInput label="新热词" value={word} maxLength={512} placeholder="输入一个热词，按回车添加" onInput={setWord} onKeyDown={(event) => event.key === 'Enter' && add()} />
        <Button onClick={add} disabled={!word.trim()}>
          添加
        </Button>
        <Button tone="quiet" onClick={() => setImporting(!importing)}>
          {importing ? '收起导入' : '批量导入'}
        </Button>
      </div>
      {importing && (
        <div class="voice-import">
          <TextArea label="要导入的热词，每行一个" rows={5} value={batch} placeholder="每行一个热词，一次最多 100 个" onInput={setBatch} />
          <Button tone="primary" onClick={runImport} disabled={!batch.trim()}>
            导入
          </Button>
        </div>
      )}
      {notice && (
        <p class="settings-notice" role="status">
          {notice}
        </p>
      )}
      <ProblemLine problem={problem} />
    </div>
  );
}
